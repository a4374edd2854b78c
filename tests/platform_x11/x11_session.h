#pragma once

// A private X server and child programs on it, for tests of the X11 back end.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

// A child process with its standard input and output on pipes; killed and reaped on destruction.
class Child {
public:
    static std::expected<std::unique_ptr<Child>, std::string> start(const std::filesystem::path& program,
        const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {},
        const std::optional<std::string>& argument_zero = std::nullopt);
    ~Child();

    int pid() const { return m_pid; }
    // The next line of output, nothing when none came in time or the output ended.
    std::optional<std::string> read_line(std::chrono::seconds timeout = std::chrono::seconds(20));
    // Reads lines until one starts with `prefix`; the lines skipped are kept in `skipped`.
    std::optional<std::string> read_until(
        const std::string& prefix, std::vector<std::string>* skipped = nullptr);
    bool write_line(const std::string& line);

private:
    Child() = default;
    int m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffered;
};

// Xvfb on a display number it picks itself; `arguments` are added to its command line (for
// example "-extension", "Composite" for a server without that extension).
class Xvfb {
public:
    static std::expected<std::unique_ptr<Xvfb>, std::string> start(
        const std::vector<std::string>& arguments = {});
    ~Xvfb();
    const std::string& display() const { return m_display; }

private:
    Xvfb() = default;
    int m_pid = -1;
    std::string m_display;
};

// Runs a program to its end; answers its exit status.
int run(const std::vector<std::string>& command);

std::filesystem::path fake_game_program();

}
