#pragma once

// Debian's Chromium, headless, driven by tests/program/phone_browser.js through playwright-core: one
// browser for a whole test, one command line and one answer line at a time.

#include "program_fixture.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace main_test {

class Browser {
public:
    // `home` becomes the browser's home folder; `log` receives its standard error.
    Browser(const std::filesystem::path& home, const std::filesystem::path& log)
    {
        std::string chromium = "/usr/bin/chromium";
        if (!std::filesystem::exists(chromium)) {
            m_failure = "Debian's chromium is not installed (" + chromium + ")";
            return;
        }
        std::vector<std::string> arguments = { "node", TB_PHONE_BROWSER };
        std::vector<std::string> variables = { "HOME=" + home.string(), "NODE_PATH=" TB_NODE_MODULES,
            "TB_CHROMIUM=" + chromium, "TMPDIR=" + home.string() };
        if (const char* path = std::getenv("PATH"))
            variables.push_back(std::string("PATH=") + path);
        std::vector<char*> argv, envp;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            m_failure = "no pipes";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int spawned = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
        if (spawned != 0) {
            m_pid = -1;
            m_failure = "node could not be started";
            return;
        }
        auto ready = read_answer(std::chrono::seconds(90));
        if (!ready.is_object() || ready.value("ready", false) != true)
            m_failure = "the browser did not start: "
                + (ready.is_object() ? ready.dump() : std::string("no answer"));
    }
    ~Browser()
    {
        if (m_pid > 0) {
            (void)call({ "quit" }, std::chrono::seconds(5));
            ::close(m_input);
            m_input = -1;
            // Five seconds to end on its own; its process descriptor becomes readable when it has.
            int process = process_descriptor(m_pid);
            if (process >= 0) {
                pollfd ended { process, POLLIN, 0 };
                (void)::poll(&ended, 1, 5'000);
                ::close(process);
            }
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                m_pid = -1;
            if (m_pid > 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_input >= 0)
            ::close(m_input);
        if (m_output >= 0)
            ::close(m_output);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Empty when the browser runs; else why it does not.
    const std::string& failure() const { return m_failure; }

    // One command; null when no answer came within `limit`.
    nlohmann::json call(const nlohmann::json& command, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::string line = command.dump() + "\n";
        if (::write(m_input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return nullptr;
        return read_answer(limit);
    }

private:
    nlohmann::json read_answer(std::chrono::seconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        while (true) {
            auto newline = m_buffered.find('\n');
            if (newline != std::string::npos) {
                line = m_buffered.substr(0, newline);
                m_buffered.erase(0, newline + 1);
                return nlohmann::json::parse(line, nullptr, false);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return nullptr;
            pollfd ready { m_output, POLLIN, 0 };
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return nullptr;
            char chunk[4096];
            auto got = ::read(m_output, chunk, sizeof(chunk));
            if (got <= 0)
                return nullptr;
            m_buffered.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffered;
    std::string m_failure;
};

}
