// The program as a process: started from an empty home folder, driven through its headless
// console, checked by what it prints and leaves on disk.

#include "model/settings.h"
#include "shell_gtk/testing/virtual_display.h"
#include "support/temp_folder.h"
#include "writer.h"
#include "x_windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::TempFolder;

// A home folder of its own with the XDG folders, and the program copied into a folder of its own
// beside its UI packs.
struct Installation {
    TempFolder temp;
    std::filesystem::path program = temp / "app" / "tollenbrook";

    Installation()
    {
        for (const char* folder : { "home", "config", "data", "run", "app" })
            std::filesystem::create_directories(temp / folder);
        std::filesystem::permissions(temp / "run", std::filesystem::perms::owner_all);
        std::filesystem::copy_file(TB_TEST_PROGRAM, program);
    }

    // Writes the packs, the description and its signature; a mutation breaks one rule.
    void write_packs(const std::string& mutation = {})
    {
        ui_pack::Options options;
        options.out = temp / "app";
        options.program = program;
        options.version = "0.10.129";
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
    // The runtime folder of the environment; empty leaves XDG_RUNTIME_DIR unset.
    std::string runtime_dir = (temp / "run").string();
    // More variables, "NAME=value".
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
            if (const char* value = std::getenv(inherited); value && desktop)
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
        : m_errors(installation.temp / "stderr.txt")
    {
        arguments.insert(arguments.begin(), installation.program.string());
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        auto variables = installation.environment();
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
        EXPECT_EQ(posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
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

    void send(const std::string& line)
    {
        std::string text = line + "\n";
        EXPECT_EQ(::write(m_input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // One line of standard output; empty when the program ended first.
    std::string read_line()
    {
        std::string line;
        char c = 0;
        while (::read(m_output, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }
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
    std::string errors() const { return test_support::read_file(m_errors).value_or(""); }

private:
    std::filesystem::path m_errors;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
};

// Quit saved the settings: both files hold the same valid document, the defaults of a first start.
void expect_first_start_settings_saved(const Installation& installation)
{
    auto saved = test_support::read_file(installation.roaming() / "settings.json");
    ASSERT_TRUE(saved.has_value());
    auto settings = model::Settings::from_text(*saved);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_TRUE(model::Settings::validate(*settings).has_value());
    EXPECT_EQ(settings->mapId, "customs");
    EXPECT_EQ(test_support::read_file(installation.roaming() / "settings.backup.json"), saved);
}

TEST(Program, StartsFromAnEmptyHomeWithMainWindowAndTrayAndQuitsFromTheTray)
{
    Installation installation;
    installation.write_packs();
    Child child(installation, {});

    auto state = child.state();
    ASSERT_TRUE(state.is_object()) << child.errors();
    EXPECT_EQ(state["tray"], nlohmann::json::array({ "tollenbrook" }));
    EXPECT_EQ(state["windows"], nlohmann::json::parse(R"([{"label":"main","visible":true}])"));

    child.send("close main"); // refused: the frame's close keeps the program running
    EXPECT_EQ(child.state()["windows"].size(), 1u);

    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();

    expect_first_start_settings_saved(installation);

    // The notification identity: the icon and the desktop entry; with no session bus the activation
    // server could not start, which is one line of the notification log.
    EXPECT_TRUE(std::filesystem::exists(installation.local() / "notification-icon.png"));
    auto entry = test_support::read_file(
        installation.temp / "data" / "applications" / "local.tollenbrook.desktop.desktop");
    ASSERT_TRUE(entry.has_value());
    EXPECT_NE(
        entry->find("Exec=\"" + installation.program.string() + "\" --toast-activated\n"), std::string::npos);
    auto log = test_support::read_file(installation.local() / "notifications.log").value_or("");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(" no session bus\n"), std::string::npos) << log;
}

TEST(Program, StartsWithoutTheGuardWhenNoRuntimeOrTemporaryFolderExists)
{
    Installation installation;
    installation.write_packs();
    installation.runtime_dir.clear();
    installation.extra.push_back("TMPDIR=" + (installation.temp / "missing").string());
    Child child(installation, {});

    auto state = child.state();
    ASSERT_TRUE(state.is_object()) << child.errors();
    EXPECT_EQ(state["windows"], nlohmann::json::parse(R"([{"label":"main","visible":true}])"));
    EXPECT_NE(child.errors().find("no single-instance guard: no temporary folder"), std::string::npos)
        << child.errors();
    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
}

TEST(Program, TamperedPacksShowTheMessageAndEndWithAFailureStatus)
{
    // The signature, the program binding and a pack's content: one of each kind of damage (the
    // reader's own tests go through every rule).
    for (std::string_view name : { "signature-other-key", "other-core", "pack-hash-wrong" }) {
        Installation installation;
        installation.write_packs(std::string(name));
        Child child(installation, {});
        int status = child.wait();
        std::string errors = child.errors();
        EXPECT_EQ(status, 2) << name << "\n" << errors;
        EXPECT_NE(errors.find("Application UI package could not be verified: "), std::string::npos) << name;
        EXPECT_NE(
            errors.find(
                "Application files could not be verified. Please reinstall the latest Tollenbrook version."),
            std::string::npos)
            << name << "\n"
            << errors;
        EXPECT_FALSE(std::filesystem::exists(installation.roaming())) << "no state file is read or written";
        EXPECT_FALSE(std::filesystem::exists(installation.local()));
    }
}

TEST(Program, SelfTestCreatesEveryWindowHiddenAndNoTray)
{
    Installation installation;
    installation.write_packs();
    Child child(installation, { "--smoke-test" });
    auto state = child.state();
    ASSERT_TRUE(state.is_object()) << child.errors();
    EXPECT_EQ(state["tray"], nlohmann::json::array());
    EXPECT_EQ(state["windows"], nlohmann::json::parse(R"([{"label":"main","visible":false},
        {"label":"overlay","visible":false},{"label":"tactical","visible":false},
        {"label":"scanner","visible":false},{"label":"scanner-tags","visible":false}])"));
}

TEST(Program, ASecondStartHandsOverToTheRunningOneAndEnds)
{
    Installation installation;
    installation.write_packs();
    Child first(installation, {});
    ASSERT_TRUE(first.state().is_object()) << first.errors();

    Child second(installation, { "--toast-activated" });
    EXPECT_EQ(second.wait(), 0) << second.errors();
    EXPECT_EQ(first.state()["windows"].size(), 1u) << "the running program keeps its state";
    first.send("tray quit");
    EXPECT_EQ(first.wait(), 0);
}

TEST(Program, OnADisplayShowsTheFrontEndFromThePacksAndQuitsFromTheTray)
{
    auto display = shell_gtk::testing::VirtualDisplay::start();
    ASSERT_TRUE(display.has_value()) << display.error();
    Installation installation;
    installation.desktop = true;
    installation.write_packs();
    Child child(installation, {});

    auto state = child.state();
    ASSERT_TRUE(state.is_object()) << child.errors();
    EXPECT_EQ(state["windows"], nlohmann::json::parse(R"([{"label":"main","visible":true}])"));

    // The packs' page asks for the snapshot as soon as it runs; the compiled-in page calls nothing.
    // No dispatcher exists yet, so the shell answers "Command get_snapshot not found".
    nlohmann::json commands;
    for (int attempt = 0; attempt < 600; ++attempt) {
        child.send("commands");
        commands = nlohmann::json::parse(child.read_line(), nullptr, false);
        if (commands.is_array() && !commands.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(commands, nlohmann::json::array({ "main:get_snapshot" })) << child.errors();
    child.send("title main");
    EXPECT_EQ(child.read_line(), "Tollenbrook");

    // The X server shows the main window at its size.
    auto windows = main_test::viewable_windows();
    auto main_window = std::ranges::find(windows, std::string("Tollenbrook"), &main_test::XWindow::name);
    ASSERT_NE(main_window, windows.end());
    EXPECT_GE(main_window->width, 980);
    EXPECT_GE(main_window->height, 640);
    EXPECT_EQ(main_window->icon_width, 32) << "the program's default icon";
    EXPECT_EQ(main_window->icon_height, 32);

    std::filesystem::create_directories(TB_ARTIFACT_DIR);
    std::filesystem::path screenshot = std::filesystem::path(TB_ARTIFACT_DIR) / "program_main_window.png";
    child.send("snapshot main " + screenshot.string());
    EXPECT_EQ(child.read_line(), "ok");
    auto png = test_support::read_file(screenshot);
    ASSERT_TRUE(png.has_value());
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));

    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
    expect_first_start_settings_saved(installation);
}

}
