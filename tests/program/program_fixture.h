#pragma once

// The program as a process for the tests: an installation of its own in an empty home folder, and
// one run of it driven through its headless console. The waits here wait on what the program
// reports (its events, a file it writes, its end), each within one deadline.

#include "base/encoding.h"
#include "model/settings.h"
#include "shell_gtk/testing/virtual_display.h"
#include "support/spawn.h"
#include "support/temp_folder.h"
#include "writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace main_test {

using test_support::TempFolder;
using namespace std::chrono_literals;

// A descriptor of the process `pid` that becomes readable when it ends; -1 if there is none. (The C
// library's own wrapper is declared without C linkage in some versions of its header.)
inline int process_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// How long a wait on the program may take: long enough for a loaded machine running the
// sanitizer builds, and still an end to a test whose program never reports.
inline constexpr std::chrono::milliseconds kProgramWait = 60s;

// Waits until `done` holds, at most `limit`: it is asked again whenever something is created,
// written, moved or deleted in one of `folders` (or, while a folder does not exist yet, in the
// nearest of its parents that does), and when the process `ended` (if any) ends. Answers whether
// it held.
inline bool wait_for_files(const std::vector<std::filesystem::path>& folders,
    const std::function<bool()>& done, std::chrono::milliseconds limit = kProgramWait, pid_t ended = -1)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int process = ended > 0 ? process_descriptor(ended) : -1;
    auto watch_folders = [&] {
        for (auto folder : folders) {
            std::error_code error;
            while (!folder.empty() && !std::filesystem::is_directory(folder, error)
                && folder != folder.parent_path())
                folder = folder.parent_path();
            if (!folder.empty())
                (void)::inotify_add_watch(watch, folder.c_str(),
                    IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
        }
    };
    bool held = false;
    for (;;) {
        // Watched before it is asked, so a change between the two still wakes the wait.
        watch_folders();
        if ((held = done()))
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        pollfd fds[2] = { { watch, POLLIN, 0 }, { process, POLLIN, 0 } };
        if (::poll(fds, process >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) { }
        if (process >= 0 && (fds[1].revents & POLLIN)) {
            // Ended: nothing will change for it any more, so `done` is asked once more and that is all.
            held = done();
            break;
        }
    }
    if (process >= 0)
        ::close(process);
    ::close(watch);
    return held;
}

// A home folder of its own with the XDG folders, and the program and its desktop module copied
// into a folder of its own beside its UI packs.
struct Installation {
    TempFolder temp;
    std::filesystem::path program = temp / "app" / "tollenbrook";

    Installation()
    {
        for (const char* folder : { "home", "config", "data", "run", "app" })
            std::filesystem::create_directories(temp / folder);
        std::filesystem::permissions(temp / "run", std::filesystem::perms::owner_all);
        std::filesystem::copy_file(TB_TEST_PROGRAM, program);
        std::filesystem::create_symlink(TB_DESKTOP_MODULE, program.parent_path() / module_name());
    }

    static std::string module_name() { return std::filesystem::path(TB_DESKTOP_MODULE).filename().string(); }

    // Writes the packs, the description and its signature; a mutation breaks one rule.
    void write_packs(const std::string& mutation = {}, const std::string& version = "0.10.129")
    {
        ui_pack::Options options;
        options.out = temp / "app";
        options.program = program;
        options.version = version;
        options.key
            = signing::parse_secret_key(test_support::read_file(TB_TEST_MINISIGN_SECRET_KEY).value()).value();
        options.mutation = mutation;
        auto sources = ui_pack::read_source(std::filesystem::path(TB_SOURCE_DIR) / "tests/fixtures/ui");
        ASSERT_TRUE(sources.has_value()) << sources.error();
        auto written = ui_pack::write(*sources, options);
        ASSERT_TRUE(written.has_value()) << written.error();
    }

    // Headless unless `desktop` is set, when the program gets this process's display.
    bool desktop = false;
    // The headless shell, but this process's display for the game window, the keys and input.
    bool display = false;
    // The runtime folder of the environment; empty leaves XDG_RUNTIME_DIR unset.
    std::string runtime_dir = (temp / "run").string();
    // Whether a desktop run is told the session bus's address (else it finds the bus, if at all,
    // at $XDG_RUNTIME_DIR/bus).
    bool bus_variable = true;
    // More "NAME=value" entries for the program's environment.
    std::vector<std::string> extra;

    std::vector<std::string> environment() const
    {
        std::vector<std::string> variables = {
            "HOME=" + (temp / "home").string(),
            "XDG_CONFIG_HOME=" + (temp / "config").string(),
            "XDG_DATA_HOME=" + (temp / "data").string(),
            "TOLLENBROOK_HEADLESS_CONSOLE=1",
            desktop ? "LIBGL_ALWAYS_SOFTWARE=1" : "TOLLENBROOK_HEADLESS=1",
            // The maker's services are unreachable here: requests go to a closed port on this machine.
            "https_proxy=http://127.0.0.1:9",
            "HTTPS_PROXY=http://127.0.0.1:9",
        };
        if (!runtime_dir.empty())
            variables.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
        variables.insert(variables.end(), extra.begin(), extra.end());
        for (const char* inherited : { "PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" }) {
            if (const char* value = std::getenv(inherited))
                variables.push_back(std::string(inherited) + "=" + value);
        }
        for (const char* inherited : { "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS" }) {
            bool bus = std::string_view(inherited) == "DBUS_SESSION_BUS_ADDRESS";
            bool wanted = (desktop && (bus_variable || !bus)) || (display && !bus);
            if (const char* value = std::getenv(inherited); value && wanted)
                variables.push_back(std::string(inherited) + "=" + value);
        }
        return variables;
    }

    std::filesystem::path roaming() const { return temp / "config" / "local.tollenbrook.desktop"; }
    std::filesystem::path local() const { return temp / "data" / "local.tollenbrook.desktop"; }
};

// One run of the program with its standard input and output on pipes.
class Child {
public:
    Child(const Installation& installation, std::vector<std::string> arguments)
        : Child(installation.program, std::move(arguments), installation.environment(),
            installation.temp / "stderr.txt")
    {
    }
    // Any program, with exactly this environment; its standard error goes to `errors`.
    Child(const std::filesystem::path& program, std::vector<std::string> arguments,
        std::vector<std::string> variables, std::filesystem::path errors)
        : m_errors(std::move(errors))
    {
        arguments.insert(arguments.begin(), program.string());
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        int input[2], output[2];
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, m_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        test_support::ShellSignals signals;
        EXPECT_EQ(posix_spawn(&m_pid, argv[0], &actions, signals.get(), argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        ::close(m_input);
        ::close(m_output);
    }

    // A line to standard input. A program that has ended fails the expectation instead of ending
    // the test with SIGPIPE: the signal is blocked on this thread for the write and taken off.
    void send(const std::string& line)
    {
        std::string text = line + "\n";
        sigset_t pipe, old;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
        auto written = ::write(m_input, text.data(), text.size());
        if (written < 0 && errno == EPIPE) {
            timespec zero {};
            (void)sigtimedwait(&pipe, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        EXPECT_EQ(written, static_cast<ssize_t>(text.size())) << "the program has ended";
    }
    // One line of standard output; empty when the program ended first.
    std::string read_line()
    {
        // Read in blocks: an answer of many MiB (an image) read a byte a call would take the
        // test longer than the program takes to send it.
        std::size_t end;
        while ((end = m_unread.find('\n')) == std::string::npos) {
            char block[65'536];
            auto got = ::read(m_output, block, sizeof block);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                end = m_unread.size();
                break;
            }
            m_unread.append(block, static_cast<std::size_t>(got));
        }
        std::string line = m_unread.substr(0, end);
        m_unread.erase(0, std::min(end + 1, m_unread.size()));
        m_transcript += line + "\n";
        return line;
    }
    // Every line the program has printed so far.
    const std::string& transcript() const { return m_transcript; }
    nlohmann::json state()
    {
        send("state");
        return nlohmann::json::parse(read_line(), nullptr, false);
    }
    // The exit status (128 + signal for a killed program).
    int wait()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The exit status once the program has ended within `limit`, else nothing (it keeps running).
    std::optional<int> wait_for(std::chrono::milliseconds limit)
    {
        if (m_pid <= 0)
            return std::nullopt;
        // The process's descriptor becomes readable when it ends.
        int process = process_descriptor(m_pid);
        if (process >= 0) {
            pollfd ended { process, POLLIN, 0 };
            auto deadline = std::chrono::steady_clock::now() + limit;
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                int ready = ::poll(&ended, 1, static_cast<int>(std::max(left, 0ms).count()));
                if (ready >= 0 || errno != EINTR)
                    break;
            }
            ::close(process);
        }
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
            return std::nullopt;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The exit status if the program ends within `limit`; otherwise it is killed and 128 + SIGKILL
    // is returned, so a program that should have ended fails its test instead of hanging it.
    int wait_at_most(std::chrono::milliseconds limit)
    {
        if (auto code = wait_for(limit))
            return *code;
        ::kill(m_pid, SIGKILL);
        return wait();
    }
    std::string errors() const { return test_support::read_file(m_errors).value_or(""); }
    pid_t pid() const { return m_pid; }
    // One command through the console: {"ok": answer} or {"error": text}.
    nlohmann::json invoke(const std::string& label, const std::string& command, const std::string& arguments)
    {
        send("invoke " + label + " " + command + " " + arguments);
        return nlohmann::json::parse(read_line(), nullptr, false);
    }

    // Saves `changes` (field name: value) over the settings the program holds, as the front-end
    // does; answers the saved settings, or null when the save was refused.
    nlohmann::json save_settings(const nlohmann::json& changes)
    {
        nlohmann::json settings = invoke("main", "get_snapshot", "{}")["ok"]["settings"];
        nlohmann::json fields = nlohmann::json::array();
        for (const auto& [field, value] : changes.items()) {
            settings[field] = value;
            fields.push_back(field);
        }
        auto answer = invoke("main", "save_settings",
            nlohmann::json { { "settings", settings }, { "fields", fields } }.dump());
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        return answer.contains("ok") ? answer["ok"]["settings"] : nlohmann::json();
    }

    // The events the program has delivered to the page of `label`. The console answers "events"
    // at once with what came since it was last asked and has no way to wait, so a wait asks again
    // every few milliseconds until its deadline. Every event read is kept; a wait takes the events
    // up to the one it answers, so the next wait starts after it.

    // Waits for the next event `name` to `label` whose payload `wanted` holds (any without it), at
    // most `limit`; answers its payload, or null.
    nlohmann::json wait_for_event(const std::string& label, const std::string& name,
        const std::function<bool(const nlohmann::json&)>& wanted = {},
        std::chrono::milliseconds limit = kProgramWait)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto& taken = m_events_taken[label];
        for (;;) {
            const auto& events = m_events[label];
            for (; taken < events.size(); ++taken) {
                const auto& event = events[taken];
                if (event["event"] == name && (!wanted || wanted(event["payload"])))
                    return events[taken++]["payload"];
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return nlohmann::json();
            if (!read_events(label))
                std::this_thread::sleep_for(10ms);
        }
    }
    // The events to `label` no wait has taken yet, gathered until `done` holds for them (at most
    // `limit`, when what has come is answered), and taken.
    std::vector<nlohmann::json> take_events_until(const std::string& label,
        const std::function<bool(const std::vector<nlohmann::json>&)>& done,
        std::chrono::milliseconds limit = kProgramWait)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto& taken = m_events_taken[label];
        read_events(label);
        for (;;) {
            const auto& events = m_events[label];
            std::vector<nlohmann::json> fresh(
                events.begin() + static_cast<std::ptrdiff_t>(taken), events.end());
            if (done(fresh) || std::chrono::steady_clock::now() >= deadline) {
                taken = events.size();
                return fresh;
            }
            if (!read_events(label))
                std::this_thread::sleep_for(10ms);
        }
    }
    // What has come to `label` so far that no wait has taken, taken now.
    std::vector<nlohmann::json> take_events(const std::string& label)
    {
        return take_events_until(label, [](const auto&) { return true; });
    }
    // Every event to `label` read so far, taken or not.
    const std::vector<nlohmann::json>& events_seen(const std::string& label) { return m_events[label]; }

    // Whether the runtime thread has restarted its folder watch for the Engine's current revision.
    bool watch_followed()
    {
        send("followed");
        return read_line() == "true";
    }

    // Waits until a pass of the runtime thread has taken up the Engine's current revision (at most
    // a minute). The console tells nobody when that happens, so it is asked every few milliseconds.
    bool wait_until_followed()
    {
        auto deadline = std::chrono::steady_clock::now() + kProgramWait;
        while (!watch_followed()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Starts tracking and waits until the runtime thread has restarted the watch for it; files
    // written before that count as the user's own. The running state's broadcasts tell nothing
    // here: a pass still busy with an earlier revision broadcasts the running state too.
    bool start_tracking()
    {
        (void)take_events("main");
        auto started = invoke("main", "set_running", R"({"running":true})");
        EXPECT_TRUE(started.contains("ok")) << started.dump() << errors();
        return wait_until_followed() && started.contains("ok");
    }

private:
    // Asks the console for the events to `label` since it was last asked; false when none came.
    bool read_events(const std::string& label)
    {
        send("events " + label);
        auto events = nlohmann::json::parse(read_line(), nullptr, false);
        if (!events.is_array() || events.empty())
            return false;
        auto& kept = m_events[label];
        kept.insert(kept.end(), events.begin(), events.end());
        return true;
    }

    std::filesystem::path m_errors;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    // What was read from standard output past the last line answered.
    std::string m_unread;
    std::string m_transcript;
    std::map<std::string, std::vector<nlohmann::json>> m_events;
    std::map<std::string, std::size_t> m_events_taken;
};

// The fake game on the private display `display`, with `arguments`, once it has reported its
// window; it is given the input focus.
inline std::unique_ptr<Child> start_fake_game(
    const Installation& installation, const std::string& display, std::vector<std::string> arguments)
{
    std::vector<std::string> environment = { "DISPLAY=" + display };
    for (const char* inherited : { "PATH", "XAUTHORITY", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" }) {
        if (const char* value = std::getenv(inherited))
            environment.push_back(std::string(inherited) + "=" + value);
    }
    auto game = std::make_unique<Child>(std::filesystem::path(TB_FAKE_GAME), std::move(arguments),
        environment, installation.temp / "game-stderr.txt");
    auto ready = game->read_line();
    EXPECT_TRUE(ready.starts_with("ready ")) << ready << game->errors();
    return game;
}

// Sends a command to the fake game and waits for its answer; the key events it reports come first.
inline void game_command(Child& game, const std::string& line)
{
    game.send(line);
    for (int i = 0; i < 1000; ++i) {
        auto answer = game.read_line();
        if (answer == "ok " + line)
            return;
        ASSERT_FALSE(answer.empty() || answer.starts_with("error")) << answer;
    }
}

// The base64 signature an update manifest carries for `bytes` of release `version`, made with the
// test build's release key.
inline std::string signed_release(std::string_view bytes, std::string_view version)
{
    auto key
        = signing::parse_secret_key(test_support::read_file(TB_TEST_MINISIGN_SECRET_KEY).value()).value();
    auto file = signing::sign(key, bytes, "timestamp:1700000000\tversion:" + std::string(version),
        signing::SignatureKind::Prehashed);
    return base::encode_base64(file.value());
}

// The name the game gives a screenshot taken at (x + 0.5, 3.25, -84.75) facing along x.
inline std::string screenshot_name(int x)
{
    return "2024-05-17[21-03]_" + std::to_string(x) + ".5, 3.25, -84.75_0, 0.7071068, 0, 0.7071068_"
        + std::to_string(x) + ".png";
}

// A program on a private X server with signed packs: the display and the installation, the fake
// game in front once a test starts it, and the program. The program gets the display for the game
// window, the keys and input, and for its desktop too with `installation.desktop`; what else it
// needs (installation.extra) a test sets before it starts it.
class ProgramOnDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = shell_gtk::testing::VirtualDisplay::start(false, server_arguments);
        ASSERT_TRUE(started.has_value()) << started.error();
        display = std::move(*started);
        installation.display = true;
        installation.write_packs();
    }
    // The program and the game end before the services of a test's own fixture do.
    void TearDown() override
    {
        program.reset();
        game.reset();
    }

    // The fake game at 800x600+100+50 with `arguments`, once it has its window and the input focus.
    void start_game(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), { "--geometry", "800x600+100+50" });
        game = start_fake_game(installation, display->display(), std::move(arguments));
        game_command("focus");
    }
    void game_command(const std::string& line) { main_test::game_command(*game, line); }

    void start_program(std::vector<std::string> arguments = {})
    {
        program = std::make_unique<Child>(installation, std::move(arguments));
    }

    // Added to the X server's command line.
    std::vector<std::string> server_arguments;
    std::unique_ptr<shell_gtk::testing::VirtualDisplay> display;
    Installation installation;
    std::unique_ptr<Child> game;
    std::unique_ptr<Child> program;
};

}
