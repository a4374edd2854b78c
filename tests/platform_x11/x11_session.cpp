#include "x11_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test {

namespace {

    std::vector<char*> pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> result;
        for (auto& text : texts)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    void stop(int pid)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }

}

std::expected<std::unique_ptr<Child>, std::string> Child::start(const std::filesystem::path& program,
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
    const std::optional<std::string>& argument_zero)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    std::vector<std::string> argv { argument_zero.value_or(program.string()) };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (!environment.contains(text.substr(0, text.find('='))))
            envp.push_back(text);
    }
    for (const auto& [name, value] : environment)
        envp.push_back(name + "=" + value);
    auto argv_pointers = pointers(argv);
    auto envp_pointers = pointers(envp);
    auto path = program.string();

    int pid = fork();
    if (pid < 0)
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // a test that dies leaves nothing behind
        dup2(in[0], 0);
        dup2(out[1], 1);
        execve(path.c_str(), argv_pointers.data(), envp_pointers.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::unique_ptr<Child> child(new Child);
    child->m_pid = pid;
    child->m_input = in[1];
    child->m_output = out[0];
    return child;
}

Child::~Child()
{
    if (m_input >= 0)
        close(m_input);
    if (m_output >= 0)
        close(m_output);
    stop(m_pid);
}

std::optional<std::string> Child::read_line(std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto end = m_buffered.find('\n'); end != std::string::npos) {
            auto line = m_buffered.substr(0, end);
            m_buffered.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd { m_output, POLLIN, 0 };
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        auto got = read(m_output, buffer, sizeof buffer);
        if (got <= 0)
            return std::nullopt;
        m_buffered.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> Child::read_until(const std::string& prefix, std::vector<std::string>* skipped)
{
    while (auto line = read_line()) {
        if (line->starts_with(prefix))
            return line;
        if (skipped)
            skipped->push_back(*line);
    }
    return std::nullopt;
}

bool Child::write_line(const std::string& line)
{
    auto text = line + "\n";
    return write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start(const std::vector<std::string>& arguments)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    std::vector<std::string> argv { "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
        "tcp", "-noreset" };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto argv_pointers = pointers(argv);
    int pid = fork();
    if (pid < 0)
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(ready[1], 3); // dup2 clears close-on-exec on the copy
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp("Xvfb", argv_pointers.data());
        _exit(127);
    }
    close(ready[1]);
    std::unique_ptr<Xvfb> server(new Xvfb);
    server->m_pid = pid;
    std::string number;
    for (;;) {
        pollfd fd { ready[0], POLLIN, 0 };
        if (poll(&fd, 1, 30'000) <= 0)
            break;
        char c = 0;
        if (read(ready[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(ready[0]);
    if (number.empty())
        return std::unexpected("Xvfb did not start (is the xvfb package installed?)");
    server->m_display = ":" + number;
    return server;
}

Xvfb::~Xvfb() { stop(m_pid); }

int run(const std::vector<std::string>& command)
{
    auto argv = command;
    auto argv_pointers = pointers(argv);
    int pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv_pointers[0], argv_pointers.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path fake_game_program()
{
    return std::filesystem::path(TB_BINARY_DIR) / "tools" / "fake_game" / "EscapeFromTarkov.exe";
}

}
