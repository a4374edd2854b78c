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
    static std::expected<std::unique_ptr<Child>, std::string> start(std::filesystem::path const& program,
        std::vector<std::string> const& arguments, std::map<std::string, std::string> const& environment = {},
        std::optional<std::string> const& argument_zero = std::nullopt);
    ~Child();

    int pid() const { return pid_; }
    // The next line of output, nothing when none came in time or the output ended.
    std::optional<std::string> read_line(std::chrono::seconds timeout = std::chrono::seconds(20));
    // Reads lines until one starts with `prefix`; the lines skipped are kept in `skipped`.
    std::optional<std::string> read_until(
        std::string const& prefix, std::vector<std::string>* skipped = nullptr);
    bool write_line(std::string const& line);

private:
    Child() = default;
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

// Xvfb on a display number it picks itself.
class Xvfb {
public:
    static std::expected<std::unique_ptr<Xvfb>, std::string> start();
    ~Xvfb();
    std::string const& display() const { return display_; }

private:
    Xvfb() = default;
    int pid_ = -1;
    std::string display_;
};

// Runs a program to its end; answers its exit status.
int run(std::vector<std::string> const& command);

std::filesystem::path fake_game_program();

}
