// The program as a process: started from an empty home folder, driven through its headless
// console, checked by what it prints and leaves on disk.

#include "alert_setup.h"
#include "base/encoding.h"
#include "fake_market/server.h"
#include "fake_update_server/server.h"
#include "fake_wiki/wiki.h"
#include "market_services.h"
#include "model/settings.h"
#include "phone_browser.h"
#include "program_fixture.h"
#include "quest_log_fixture/fixture.h"
#include "quest_media/quest_media.h"
#include "raid_reader/screens.h"
#include "shell_gtk/status_notifier_watcher.h"
#include "shell_gtk/testing/virtual_display.h"
#include "support/requirements.h"
#include "support/temp_folder.h"
#include "x_windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using main_test::Child;
using main_test::Installation;
using main_test::MarketServices;

// Quit saved the settings: both files hold the same valid document, the defaults of a first start.
std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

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

    // Headless, the user is told once how the program ends and what is off without a session bus.
    auto errors = child.errors();
    EXPECT_EQ(
        count_of(errors, "Tollenbrook runs without windows (headless). It ends on a signal: press Ctrl-C"),
        1u)
        << errors;
    EXPECT_EQ(count_of(errors, "Without a session bus, desktop notifications are off.\n"), 1u) << errors;
}

TEST(Program, WithoutATrayClosingTheMainWindowQuitsAndCloseAppMinimisesIt)
{
    Installation installation;
    installation.write_packs();
    Child child(installation, {});
    ASSERT_TRUE(child.state().is_object()) << child.errors();
    // With the tray there, the main window goes to it.
    EXPECT_TRUE(child.invoke("main", "close_app", "{}").contains("ok"));
    child.send("window main");
    EXPECT_EQ(nlohmann::json::parse(child.read_line(), nullptr, false)["visible"], false);
    // The tray's host goes away, as a panel that quits: the hidden window comes back minimised,
    // or nothing would show it.
    child.send("tray-gone");
    auto deadline = std::chrono::steady_clock::now() + main_test::kProgramWait;
    while (child.errors().find("no tray is available; closing the main window ends Tollenbrook.")
            == std::string::npos
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(child.errors().find("no tray is available"), std::string::npos) << child.errors();
    child.send("window main");
    auto shown = nlohmann::json::parse(child.read_line(), nullptr, false);
    EXPECT_EQ(shown["visible"], true) << shown.dump();
    EXPECT_EQ(shown["minimized"], true) << shown.dump();

    auto closed = child.invoke("main", "close_app", "{}");
    EXPECT_TRUE(closed.contains("ok")) << closed.dump();
    child.send("window main");
    auto window = nlohmann::json::parse(child.read_line(), nullptr, false);
    EXPECT_EQ(window["visible"], true) << "nothing would bring a hidden window back";
    EXPECT_EQ(window["minimized"], true);

    child.send("close main");
    EXPECT_EQ(child.wait_at_most(main_test::kProgramWait), 0) << child.errors();
    expect_first_start_settings_saved(installation);
}

// The folder's entries, by name.
std::vector<std::string> entries_of(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// A connection to the guard's socket that sends one byte now and then and never a whole line,
// as a peer of the same user that stalls.
class TricklingPeer {
public:
    explicit TricklingPeer(const std::filesystem::path& socket)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            while (!m_stop) {
                [[maybe_unused]] auto sent = ::send(m_fd, "{", 1, MSG_NOSIGNAL);
                m_changed.wait_for(lock, std::chrono::milliseconds(1500));
            }
        });
    }
    ~TricklingPeer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
        ::close(m_fd);
    }
    bool connected = false;

private:
    int m_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

// Two starts on one home never run side by side: where the runtime folder is gone (an old
// session's environment) the guard is in a private folder under the temporary one; a peer that
// holds a connection to the guard open holds up no later start; an instance that holds the guard
// but cannot answer (stopped) makes a later start say so and end instead of running beside it.
// The guard's files go when the first ends.
TEST(Program, ASecondStartNeverRunsBesideTheFirstOnOneHome)
{
    Installation installation;
    installation.write_packs();
    installation.runtime_dir = (installation.temp / "logged-out").string();
    auto temporary = installation.temp / "tmp";
    std::filesystem::create_directories(temporary);
    installation.extra.push_back("TMPDIR=" + temporary.string());
    Child first(installation, {});
    ASSERT_TRUE(first.state().is_object()) << first.errors();
    auto guard_folder = temporary / ("tollenbrook-" + std::to_string(::geteuid()));
    EXPECT_EQ(entries_of(guard_folder),
        (std::vector<std::string> { "local.tollenbrook.desktop.lock", "local.tollenbrook.desktop.sock" }));

    auto second_start = [&](const std::string& name) {
        auto second_installation_errors = installation.temp / (name + "-stderr.txt");
        Child second(installation.program, {}, installation.environment(), second_installation_errors);
        int status = second.wait_at_most(main_test::kProgramWait);
        return std::pair { status, second.errors() };
    };
    {
        TricklingPeer peer(guard_folder / "local.tollenbrook.desktop.sock");
        ASSERT_TRUE(peer.connected);
        auto [status, errors] = second_start("second");
        EXPECT_EQ(status, 0) << errors;
        // Headless, there is no window to bring to the front.
        EXPECT_NE(
            errors.find("Tollenbrook is already running, without windows (headless): it ends on a signal"),
            std::string::npos)
            << errors;
        EXPECT_EQ(errors.find("main window was brought to the front"), std::string::npos) << errors;
    }
    EXPECT_EQ(first.state()["windows"].size(), 1u) << "the running program keeps its state";

    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    auto [status, errors] = second_start("stopped");
    ::kill(first.pid(), SIGCONT);
    EXPECT_EQ(status, 1) << errors;
    EXPECT_NE(errors.find("Tollenbrook is already running but does not answer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("headless"), std::string::npos) << "it did not start: " << errors;

    first.send("tray quit");
    EXPECT_EQ(first.wait_at_most(main_test::kProgramWait), 0) << first.errors();
    EXPECT_EQ(entries_of(temporary), std::vector<std::string> {}) << "the guard's files and folder go";
    EXPECT_NE(first.errors().find("logged-out"), std::string::npos) << "the passed-over folder is named";
}

// The guard's files are in the runtime folder only while the program runs, however it ends.
TEST(Program, TheGuardsFilesGoOnQuitAndOnASignal)
{
    for (bool signal : { false, true }) {
        Installation installation;
        installation.write_packs();
        Child child(installation, {});
        ASSERT_TRUE(child.state().is_object()) << child.errors();
        EXPECT_EQ(entries_of(installation.temp / "run"),
            (std::vector<std::string> {
                "local.tollenbrook.desktop.lock", "local.tollenbrook.desktop.sock" }));
        if (signal)
            ::kill(child.pid(), SIGTERM);
        else
            child.send("tray quit");
        EXPECT_EQ(child.wait_at_most(main_test::kProgramWait), signal ? 128 + SIGTERM : 0) << child.errors();
        EXPECT_EQ(entries_of(installation.temp / "run"), std::vector<std::string> {}) << signal;
    }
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
    EXPECT_NE(
        second.errors().find("Tollenbrook is already running, without windows (headless)"), std::string::npos)
        << second.errors();
    EXPECT_EQ(first.state()["windows"].size(), 1u) << "the running program keeps its state";
    first.send("tray quit");
    EXPECT_EQ(first.wait(), 0) << first.errors();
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

    // The packs' page asks for the snapshot as soon as it runs, then reports itself ready. The
    // console's record of the calls tells nobody when it grows, so it is asked for every few
    // milliseconds within the one deadline.
    nlohmann::json commands;
    auto deadline = std::chrono::steady_clock::now() + main_test::kProgramWait;
    while (std::chrono::steady_clock::now() < deadline) {
        child.send("commands");
        commands = nlohmann::json::parse(child.read_line(), nullptr, false);
        if (commands.is_array() && commands.size() >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(commands, nlohmann::json::array({ "main:get_snapshot", "main:frontend_ready" }))
        << child.errors();
    child.send("title main");
    EXPECT_EQ(child.read_line(), "Tollenbrook");

    // The console's calls take the page's path, and the page hears the broadcast they cause.
    (void)child.take_events("main");
    auto started = child.invoke("main", "set_test_mode", R"({"enabled":true})");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(started["ok"]["testMode"], true);
    auto events = child.take_events("main");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "compass-state");
    EXPECT_EQ(events.back()["payload"]["testMode"], true);
    EXPECT_EQ(child.invoke("overlay", "get_snapshot", "{}"),
        nlohmann::json::parse(R"({"error":"current webview is not a WebviewWindow"})"));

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

// With no window manager and no tray of any kind: the main window fits the screen's work area by
// itself, and its frame's close ends the program as the tray's "Quit" would.
TEST(Program, OnABareDisplayTheMainWindowFitsTheScreenAndClosingItQuits)
{
    auto display = shell_gtk::testing::VirtualDisplay::start();
    ASSERT_TRUE(display.has_value()) << display.error();
    Installation installation;
    installation.desktop = true;
    installation.write_packs();
    Child child(installation, {});
    ASSERT_TRUE(child.state().is_object()) << child.errors();

    // The window's size is asked for at start; the X server has it once the window is mapped.
    std::optional<main_test::XWindow> main_window;
    auto deadline = std::chrono::steady_clock::now() + main_test::kProgramWait;
    while (std::chrono::steady_clock::now() < deadline) {
        auto windows = main_test::viewable_windows();
        auto found = std::ranges::find(windows, std::string("Tollenbrook"), &main_test::XWindow::name);
        if (found != windows.end() && found->width > 1500) {
            main_window = *found;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(main_window.has_value());
    EXPECT_GE(main_window->x, 0);
    EXPECT_GE(main_window->y, 0);
    EXPECT_LE(main_window->x + main_window->width, 1920);
    EXPECT_LE(main_window->y + main_window->height, 1080);
    EXPECT_EQ(
        count_of(child.errors(), "no tray is available; closing the main window ends Tollenbrook.\n"), 1u)
        << child.errors();

    ASSERT_TRUE(main_test::request_close("Tollenbrook"));
    EXPECT_EQ(child.wait_at_most(main_test::kProgramWait), 0) << child.errors();
    expect_first_start_settings_saved(installation);
}

// What of a run is left in a folder: every entry but the bus's socket.
std::vector<std::string> left_in(const std::filesystem::path& folder)
{
    auto left = entries_of(folder);
    std::erase(left, "bus");
    return left;
}

// Whether `folder` holds only sockets that nobody listens on any more.
bool only_dead_sockets(const std::filesystem::path& folder)
{
    for (const auto& name : entries_of(folder)) {
        auto path = folder / name;
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bool dead = std::filesystem::is_socket(path)
            && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
        ::close(probe);
        if (!dead)
            return false;
    }
    return true;
}

// With a StatusNotifier host on the bus, every start's item is registered and listed (or the
// program says that it fell back), and its menu's "Quit" ends it. The tray icon's image lies in
// the user's runtime folder meanwhile. However the program ends (a signal, the X server going
// away, Quit) nothing of it stays in the runtime or the temporary folder, but for the web engine's
// shared folder of bus proxy sockets, which the next start removes once nothing is in it.
// One start of each way by default; TB_TRAY_STARTS repeats them on a loaded machine, and
// TB_TRAY_DELAYED_BUS_MS hands the indicator library its bus connection that much later.
TEST(Program, EveryStartRegistersItsTrayItemAndLeavesNothingBehindHoweverItEnds)
{
    enum class Way { signal, x_server, bus_in_runtime_folder, quit };
    struct Case {
        const char* name;
        Way way;
        int status;
    };
    const Case cases[] = {
        { "signal", Way::signal, 128 + SIGTERM }, // the signal still ends it
        { "X server gone", Way::x_server, 1 }, // a log-out, a crash of the server
        // No DBUS_SESSION_BUS_ADDRESS: the bus only at $XDG_RUNTIME_DIR/bus.
        { "bus in the runtime folder", Way::bus_in_runtime_folder, 0 },
        { "quit", Way::quit, 0 }, // the item's menu, as the host shows it
    };
    int repeats = 1;
    if (const char* asked = std::getenv("TB_TRAY_STARTS"))
        repeats = std::max(1, std::atoi(asked));
    int fell_back = 0;
    Installation installation;
    installation.desktop = true;
    installation.write_packs();
    // By hand: the indicator library gets its bus connection late, which widens the window in
    // which it can hear of the watcher first.
    if (const char* delay = std::getenv("TB_TRAY_DELAYED_BUS_MS")) {
        installation.extra.push_back(std::string("LD_PRELOAD=") + TB_DELAYED_BUS);
        installation.extra.push_back(std::string("TB_DELAYED_BUS_MS=") + delay);
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        installation.extra.push_back(std::string("ASAN_OPTIONS=")
            + (sanitizer ? std::string(sanitizer) + ":" : "") + "verify_asan_link_order=0");
    }
    const auto runtime = installation.temp / "run";
    const auto temporary = installation.temp / "tmp";
    std::filesystem::create_directories(temporary);
    installation.extra.push_back("TMPDIR=" + temporary.string());
    for (int repeat = 0; repeat < repeats; ++repeat) {
        for (const auto& row : cases) {
            SCOPED_TRACE(std::string(row.name) + ", start " + std::to_string(repeat + 1));
            auto display = shell_gtk::testing::VirtualDisplay::start(true);
            ASSERT_TRUE(display.has_value()) << display.error();
            shell_gtk_test::FakeWatcher watcher;
            ASSERT_TRUE(watcher.owned());
            installation.bus_variable = row.way != Way::bus_in_runtime_folder;
            std::filesystem::remove(runtime / "bus");
            if (!installation.bus_variable)
                std::filesystem::create_symlink((*display)->bus_socket(), runtime / "bus");
            Child child(installation, {});
            ASSERT_TRUE(child.state().is_object()) << child.errors();

            // Listed and told, or given up and told: either way the user knows how to end it.
            const std::string available = "a tray is available; closing the main window keeps Tollenbrook";
            const std::string unavailable = "no tray is available; closing the main window ends Tollenbrook.";
            const std::string given_up = "the StatusNotifier host did not take the tray icon";
            auto deadline = std::chrono::steady_clock::now() + main_test::kProgramWait;
            auto settled = [&] {
                auto errors = child.errors();
                bool told = errors.find(available) != std::string::npos
                    || errors.find(unavailable) != std::string::npos;
                return told && (!watcher.items().empty() || errors.find(given_up) != std::string::npos);
            };
            while (!settled() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(settled()) << "items at the watcher: " << watcher.items().size() << "\n"
                                   << child.errors();
            bool listed = child.errors().find(given_up) == std::string::npos;
            if (!listed) {
                ++fell_back;
            } else {
                ASSERT_EQ(watcher.items().size(), 1u);
                EXPECT_NE(child.errors().find(available), std::string::npos) << child.errors();
                EXPECT_TRUE(std::ranges::any_of(left_in(runtime), [](const std::string& name) {
                    return name.starts_with("tollenbrook-tray-");
                })) << "the icon's image is in the runtime folder";
            }

            switch (row.way) {
            case Way::signal:
                ::kill(child.pid(), SIGTERM);
                break;
            case Way::x_server:
                (*display)->stop_x_server();
                break;
            case Way::quit: {
                // A second start on a display brings the main window to the front and ends.
                Child second(
                    installation.program, {}, installation.environment(), installation.temp / "second.txt");
                EXPECT_EQ(second.wait_at_most(main_test::kProgramWait), 0) << second.errors();
                EXPECT_NE(
                    second.errors().find("Tollenbrook is already running: its main window was brought to "
                                         "the front."),
                    std::string::npos)
                    << second.errors();
            }
                [[fallthrough]];
            case Way::bus_in_runtime_folder:
                if (listed)
                    EXPECT_TRUE(shell_gtk_test::choose_from_item_menu(watcher.items()[0], "Quit"));
                else
                    child.send("tray quit");
                break;
            }
            EXPECT_EQ(child.wait_at_most(main_test::kProgramWait), row.status) << child.errors();
            // The web engine's shared folder of bus proxy sockets: its own socket goes only after
            // the program has ended, and the folder with the next start.
            // Its proxy, a process of its own, ends soon after the program (nothing to wait on).
            for (int waited = 0; waited < 200 && !only_dead_sockets(runtime / "webkitgtk"); ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto left = left_in(runtime);
            if (only_dead_sockets(runtime / "webkitgtk"))
                std::erase(left, "webkitgtk");
            EXPECT_EQ(left, std::vector<std::string> {});
            EXPECT_EQ(entries_of(temporary), std::vector<std::string> {});
        }
    }
    std::printf("%d of %d starts fell back from the StatusNotifier host\n", fell_back,
        repeats * static_cast<int>(std::size(cases)));
}

TEST(Program, SettingsSavedThroughTheConsoleChangeOnlyTheirFieldsAndSurviveARestart)
{
    Installation installation;
    installation.write_packs();
    const auto settings_file = installation.roaming() / "settings.json";
    nlohmann::json saved_document;
    {
        Child child(installation, {});
        auto snapshot = child.invoke("main", "get_snapshot", "{}");
        ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump() << child.errors();
        nlohmann::json document = snapshot["ok"]["settings"];
        auto save = [&](const nlohmann::json& settings, const nlohmann::json& fields) {
            nlohmann::json arguments = { { "settings", settings }, { "fields", fields } };
            return child.invoke("main", "save_settings", arguments.dump());
        };
        ASSERT_TRUE(save(document, nlohmann::json::array()).contains("ok"));
        const auto before = test_support::read_file(settings_file);
        ASSERT_TRUE(before.has_value());

        // Each broken rule answers its key and leaves the file as it was.
        struct Case {
            const char* field;
            nlohmann::json value;
            const char* key;
        };
        const Case cases[] = {
            { "pauseKey", document["captureKey"], "error.pauseKeyConflict" },
            { "size", 10, "error.appearance" },
            { "folder", (installation.temp / "missing").string(), "error.folder" },
            { "pins", nlohmann::json::parse(R"([{"id":"p","mapId":"atlantis","name":"P","x":0,"z":0}])"),
                "error.pin" },
            { "selectedExit", "no-such-exit", "error.exit" },
            { "floor", "no-such-floor", "error.floor" },
            { "captureKey", "Ctrl+Shift+F8", "error.keyConflict" },
            { "mapId", "atlantis", "error.map" },
            { "colour", "red", "error.save" },
        };
        for (const auto& row : cases) {
            nlohmann::json broken = document;
            broken[row.field] = row.value;
            EXPECT_EQ(
                save(broken, nlohmann::json::array({ row.field })), nlohmann::json({ { "error", row.key } }))
                << row.field;
            EXPECT_EQ(test_support::read_file(settings_file), before) << row.field;
        }

        (void)child.take_events("main");
        nlohmann::json changed = document;
        changed["language"] = "de";
        changed["size"] = 400;
        changed["mapId"] = "woods"; // not named: stays
        auto good = save(changed, nlohmann::json::array({ "language", "size" }));
        ASSERT_TRUE(good.contains("ok")) << good.dump();
        nlohmann::json events = child.take_events("main");
        // The save sends the state with the saved settings. The runtime thread sends its own states
        // too, each snapshot taken under the lock and sent after it, so one of those may come
        // before or after the save's.
        ASSERT_TRUE(events.is_array()) << events.dump();
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const nlohmann::json& event) {
            return event["event"] == "compass-state" && event["payload"]["settings"]["language"] == "de";
        })) << events.dump();

        auto on_disk
            = nlohmann::json::parse(test_support::read_file(settings_file).value_or(""), nullptr, false);
        nlohmann::json expected = nlohmann::json::parse(*before);
        expected["language"] = "de";
        expected["size"] = 400;
        EXPECT_EQ(on_disk, expected);
        saved_document = on_disk;

        child.send("tray quit");
        EXPECT_EQ(child.wait(), 0) << child.errors();
    }
    Child restarted(installation, {});
    auto snapshot = restarted.invoke("main", "get_snapshot", "{}");
    ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump() << restarted.errors();
    EXPECT_EQ(snapshot["ok"]["settings"], saved_document);
    EXPECT_EQ(restarted.invoke("main", "no_such_command", "{}"),
        nlohmann::json::parse(R"({"error":"Command no_such_command not found"})"));
    EXPECT_EQ(restarted.invoke("main", "get_map", "{bad"),
        nlohmann::json::parse(
            R"({"error":"the arguments are not JSON: key must be a string at line 1 column 2"})"));
}

// The "market-prices" events the main window has had, after waiting for at least `count` more.
std::vector<std::string> wait_for_prices(Child& child, std::size_t count)
{
    std::vector<std::string> modes;
    (void)child.take_events_until("main", [&](const std::vector<nlohmann::json>& events) {
        modes.clear();
        for (const auto& event : events) {
            if (event["event"] == "market-prices")
                modes.push_back(event["payload"]["mode"].get<std::string>());
        }
        return modes.size() >= count;
    });
    return modes;
}

std::uint64_t seconds_now()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

TEST(Program, MarketPricesAreFetchedStoredAndAnsweredThroughTheCommands)
{
    MarketServices services;
    Installation installation;
    installation.extra = services.environment();
    installation.write_packs();
    const auto cache = installation.roaming() / "prices-v1";
    {
        Child child(installation, {});
        (void)child.take_events("main");
        auto first = child.invoke("main", "market_snapshot", R"({"mode":"pve"})");
        ASSERT_TRUE(first.contains("ok")) << first.dump() << child.errors();
        EXPECT_EQ(first["ok"]["refreshing"], true);
        EXPECT_EQ(first["ok"]["stale"], true);
        EXPECT_EQ(first["ok"]["quotes"], nlohmann::json::array());
        // The table, then the detail refresh: two announcements.
        EXPECT_EQ(wait_for_prices(child, 2), (std::vector<std::string> { "pve", "pve" })) << child.errors();
        auto stored
            = nlohmann::json::parse(test_support::read_file(cache / "pve.json").value_or(""), nullptr, false);
        ASSERT_TRUE(stored.is_object());
        EXPECT_EQ(stored["version"], 1);
        EXPECT_EQ(stored["quotes"].size(), 1'100u);
        const auto& item = services->items()[0];
        EXPECT_EQ(stored["quotes"][0]["averageWeek"], fake_market::site_week_average(item, "pve"));

        auto full = child.invoke("main", "market_snapshot", R"({"mode":"pve"})");
        EXPECT_EQ(full["ok"]["quotes"].size(), 1'100u);
        EXPECT_EQ(full["ok"]["stale"], false);
        EXPECT_EQ(full["ok"]["refreshing"], false);
        EXPECT_EQ(
            child.invoke("main", "market_snapshot", R"({"mode":"PVE"})")["error"], "market.invalidMode");
        child.send("tray quit");
        EXPECT_EQ(child.wait(), 0) << child.errors();
    }
    {
        // A restart answers from the file, and a manual refresh asks with the entity tag.
        auto checked = seconds_now() - 20;
        services->set(
            fake_market::Service::snapshot, fake_market::Behaviour { .checked_at = std::to_string(checked) });
        Child child(installation, {});
        auto loaded = child.invoke("main", "market_snapshot", R"({"mode":"pve"})");
        ASSERT_TRUE(loaded.contains("ok")) << loaded.dump() << child.errors();
        EXPECT_EQ(loaded["ok"]["quotes"].size(), 1'100u);
        EXPECT_EQ(loaded["ok"]["refreshing"], false);
        (void)child.take_events("main");
        // The cooldown starts while the command runs: between the clock read before and after it.
        auto asked = seconds_now();
        auto refreshed = child.invoke("main", "market_refresh", R"({"mode":"pve"})");
        auto answered = seconds_now();
        ASSERT_TRUE(refreshed.contains("ok")) << refreshed.dump();
        EXPECT_EQ(refreshed["ok"]["refreshing"], true);
        auto cooldown = refreshed["ok"]["manualRefreshAt"].get<std::uint64_t>();
        EXPECT_GE(cooldown, asked + 300);
        EXPECT_LE(cooldown, answered + 300);
        EXPECT_EQ(wait_for_prices(child, 1), std::vector<std::string> { "pve" });
        auto requests = services->requests(fake_market::Service::snapshot);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].header("if-none-match"), "\"pve-1\"");
        auto after = child.invoke("main", "market_snapshot", R"({"mode":"pve"})");
        EXPECT_EQ(after["ok"]["fetchedAt"], checked);
        // Within the cooldown a second manual refresh only answers.
        auto again = child.invoke("main", "market_refresh", R"({"mode":"pve"})");
        EXPECT_EQ(again["ok"]["manualRefreshAt"], cooldown);
        EXPECT_EQ(again["ok"]["refreshing"], false);

        // The snapshot service fails: the public feed fills "regular", then refuses with 429, which
        // blocks it for every mode.
        services->set(fake_market::Service::snapshot, fake_market::Behaviour { .status = 503 });
        (void)child.take_events("main");
        (void)child.invoke("main", "market_snapshot", R"({"mode":"regular"})");
        EXPECT_EQ(wait_for_prices(child, 1), std::vector<std::string> { "regular" });
        auto regular = child.invoke("main", "market_snapshot", R"({"mode":"regular"})");
        EXPECT_EQ(regular["ok"]["quotes"].size(), 1'100u);
        EXPECT_EQ(services->requests(fake_market::Service::feed).size(), 1u);

        services->set(fake_market::Service::feed, fake_market::Behaviour { .status = 429 });
        (void)child.invoke("main", "market_snapshot", R"({"mode":"pvp-season"})");
        EXPECT_EQ(wait_for_prices(child, 1), std::vector<std::string> { "pvp-season" });
        for (const char* mode : { "pve", "regular", "pvp-season" }) {
            auto file = nlohmann::json::parse(
                test_support::read_file(cache / (std::string(mode) + ".json")).value_or(""), nullptr, false);
            ASSERT_TRUE(file.is_object()) << mode;
            EXPECT_GE(file["sourceRetry"].get<std::uint64_t>(), seconds_now() + 890) << mode;
        }
        child.send("tray quit");
        EXPECT_EQ(child.wait(), 0) << child.errors();
    }
}

// Every event "main" has had since the last call, gathered until `done` holds or the program's
// deadline has passed.
std::vector<nlohmann::json> gather_events(
    Child& child, const std::function<bool(const std::vector<nlohmann::json>&)>& done)
{
    return child.take_events_until("main", done);
}

// A manual refresh of `mode`, waited for until the market no longer reports it as refreshing (its
// price check has run by then).
void refresh_and_wait(Child& child, const std::string& mode)
{
    auto answer = child.invoke("main", "market_refresh", R"({"mode":")" + mode + R"("})");
    EXPECT_EQ(answer["ok"]["refreshing"], true) << answer.dump();
    EXPECT_TRUE(refreshed(child, mode)) << "the refresh of " << mode << " did not end";
}

std::vector<nlohmann::json> named(const std::vector<nlohmann::json>& events, const std::string& name)
{
    std::vector<nlohmann::json> found;
    for (const auto& event : events) {
        if (event["event"] == name)
            found.push_back(event["payload"]);
    }
    return found;
}

// A price alert on the real program: the fetched price meets the rule, and the player gets the
// toast, the taskbar attention, the sound and the events; the same price again gives nothing, a
// better one within the cooldown waits for it.
TEST(Program, APriceAlertFiresOnceTheMarketReachesItsTargetAndWaitsOutItsCooldown)
{
    main_test::AlertSetup setup(main_test::AlertSounds::files);
    auto& services = setup.services;
    auto& notifications = setup.notifications;
    auto& installation = setup.installation;
    const auto& sounds = setup.sounds;

    const fake_market::Item* item = nullptr;
    for (const auto& candidate : services->items()) {
        if (candidate.flea_price && candidate.id.size() == 24) {
            item = &candidate;
            break;
        }
    }
    ASSERT_NE(item, nullptr);
    auto priced = [&](double price) {
        fake_market::Behaviour behaviour;
        behaviour.prices[item->id] = price;
        behaviour.etag = "\"regular-" + std::to_string(static_cast<int>(price)) + "\"";
        services->set(fake_market::Service::snapshot, behaviour);
    };
    auto sound_files = [&] {
        std::vector<std::string> files;
        // Each sound is written beside its name and renamed to it whole.
        for (const auto& entry : std::filesystem::directory_iterator(sounds)) {
            if (entry.path().extension() == ".wav")
                files.push_back(test_support::read_file(entry.path()).value_or(""));
        }
        return files;
    };
    auto stored = [&] {
        return nlohmann::json::parse(
            test_support::read_file(installation.roaming() / "price-alerts-v1.json").value_or(""), nullptr,
            false);
    };
    auto has = [](const std::string& name, std::size_t count = 1) {
        return [name, count](
                   const std::vector<nlohmann::json>& events) { return named(events, name).size() >= count; };
    };
    const std::string body = "Graphics card · 480 ₽ · ≤ 500 ₽ · PvP";
    const std::string rules = R"({"rules":[{"id":"0b3e6f59-1c44-4a1e-9b7a-6cde0a7d3f10","item":")" + item->id
        + R"(","name":"Graphics card","mode":"regular","target":500,"direction":"below","enabled":true}]})";

    priced(480);
    Child child(installation, {});
    child.send("blur main");
    (void)child.invoke("main", "market_snapshot", R"({"mode":"regular"})");
    (void)gather_events(child, has("market-prices", 2));

    auto saved = child.invoke("main", "price_alerts_save", rules);
    ASSERT_TRUE(saved.contains("ok")) << saved.dump() << child.errors();
    EXPECT_EQ(saved["ok"][0]["autoDisable"], false);
    auto events = gather_events(child, has("market-price-alert"));
    auto changed = named(events, "alarms-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].dump(), R"({"kind":"price"})");
    ASSERT_EQ(named(events, "market-price-alert").size(), 1u) << child.errors();
    EXPECT_EQ(named(events, "market-price-alert")[0].dump(),
        nlohmann::json({ { "title", "Price target reached" }, { "body", body } }).dump());
    auto toasts = notifications.wait_for(1);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].summary, "Price target reached");
    EXPECT_EQ(toasts[0].body, body);
    EXPECT_EQ(toasts[0].hints.count("suppress-sound"), 1u) << "the alert sound is the only sound";
    child.send("attention main");
    EXPECT_EQ(child.read_line(), "true");
    main_test::wait_for_files({ sounds }, [&] { return !sound_files().empty(); });
    ASSERT_EQ(sound_files().size(), 1u);
    EXPECT_EQ(sound_files()[0].size(), 18'284u);
    EXPECT_EQ(sound_files()[0].substr(0, 4), "RIFF");
    auto file = stored();
    ASSERT_TRUE(file.is_array()) << child.errors();
    EXPECT_EQ(file[0]["last_notified_price"], 480);
    auto notified_at = file[0]["notified_at"].get<std::uint64_t>();
    EXPECT_GE(notified_at + 5, seconds_now());
    EXPECT_EQ(file[0]["matched"], true);
    EXPECT_EQ(file[0]["pending"], false);
    EXPECT_EQ(child.invoke("main", "price_alerts_list", "{}")["ok"], saved["ok"]);

    // The same price again: the fetch's check gives nothing.
    refresh_and_wait(child, "regular");
    events = gather_events(child, [](const auto&) { return true; });
    EXPECT_TRUE(named(events, "market-price-alert").empty());

    // A better price 301 s later (past the refresh cooldown, within the alert's) is held back.
    priced(470);
    child.send("clock 301");
    EXPECT_EQ(child.read_line(), "ok");
    refresh_and_wait(child, "regular");
    events = gather_events(child, [](const auto&) { return true; });
    EXPECT_TRUE(named(events, "market-price-alert").empty());
    // (Only the state changed, so the file follows within 30 s; the save below writes it.)
    EXPECT_EQ(stored()[0]["notified_at"], notified_at);

    // Once the cooldown is over the next evaluation (the save's) fires with the better price.
    child.send("clock 601");
    EXPECT_EQ(child.read_line(), "ok");
    ASSERT_TRUE(child.invoke("main", "price_alerts_save", rules).contains("ok"));
    events = gather_events(child, has("market-price-alert"));
    ASSERT_EQ(named(events, "market-price-alert").size(), 1u);
    EXPECT_EQ(
        named(events, "market-price-alert")[0]["body"], "Graphics card · 470 ₽ · ≤ 500 ₽ · PvP");
    EXPECT_EQ(notifications.wait_for(2).size(), 2u);
    file = stored();
    EXPECT_EQ(file[0]["pending"], false);
    EXPECT_EQ(file[0]["last_notified_price"], 470);
    EXPECT_GE(file[0]["notified_at"].get<std::uint64_t>(), notified_at + 601);
    main_test::wait_for_files({ sounds }, [&] { return sound_files().size() >= 2; });
    EXPECT_EQ(sound_files().size(), 2u);
    // The save's snapshot of the expired table started a fetch; it ends before the program does,
    // so no TLS exchange is cut off by the exit.
    EXPECT_TRUE(refreshed(child, "regular"));
    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
}

// A trader restock alarm on the real program: the traders feed of the fake intelligence service
// shows a restock in 200 s, the alarm with a lead of 300 s notifies at once, again 30 s later, and
// then switches itself off on disk.
TEST(Program, ATraderRestockAlarmNotifiesAsConfiguredAndDisablesItself)
{
    main_test::AlertSetup setup(main_test::AlertSounds::device);
    auto& services = setup.services;
    auto& notifications = setup.notifications;
    auto& installation = setup.installation;
    const std::string trader = "5a7c2eca46aef81a7ca2145d";
    auto now_ms = seconds_now() * 1000;
    services->set(fake_market::Service::intelligence,
        fake_market::Behaviour {
            .body = nlohmann::json { { "checkedAt", now_ms },
                { "traders", { { { "id", trader }, { "nextRestock", now_ms + 200'000 } } } } }
                        .dump() });
    auto has = [](std::size_t count) {
        return [count](const std::vector<nlohmann::json>& events) {
            return named(events, "trader-restock-alert").size() >= count;
        };
    };
    auto stored = [&] {
        return nlohmann::json::parse(
            test_support::read_file(installation.roaming() / "trader-alerts-v1.json").value_or(""), nullptr,
            false);
    };

    Child child(installation, {});
    child.send("blur main");
    auto saved = child.invoke("main", "trader_alerts_save",
        R"({"rules":[{"id":"0b3e6f59-1c44-4a1e-9b7a-6cde0a7d3f10","trader":")" + trader
            + R"(","name":"Skier","mode":"regular","leadSeconds":300,"repeat":2,"sound":true,"enabled":true,"autoDisable":true,"cycle":5}]})");
    ASSERT_EQ(saved.dump(), R"({"ok":null})") << child.errors();

    auto events = gather_events(child, has(1));
    auto alerts = named(events, "trader-restock-alert");
    ASSERT_EQ(alerts.size(), 1u) << child.errors();
    EXPECT_EQ(alerts[0]["title"], "Skier");
    auto line = alerts[0]["body"].get<std::string>();
    EXPECT_TRUE(line.starts_with("Restock in 3:")) << line;
    EXPECT_TRUE(line.ends_with(" · PvP")) << line;
    auto changed = named(events, "alarms-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].dump(), R"({"kind":"trader"})");
    auto toasts = notifications.wait_for(1);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].summary, "Tollenbrook · Skier");
    EXPECT_EQ(toasts[0].body, line);
    child.send("attention main");
    EXPECT_EQ(child.read_line(), "true");
    auto file = stored();
    ASSERT_TRUE(file.is_array());
    EXPECT_EQ(file[0]["sent"], 1);
    EXPECT_EQ(file[0]["cycle"], now_ms + 200'000);

    // Thirty seconds on, the second and last notice; then the alarm is off on disk.
    child.send("clock 31");
    EXPECT_EQ(child.read_line(), "ok");
    events = gather_events(child, has(1));
    ASSERT_EQ(named(events, "trader-restock-alert").size(), 1u);
    EXPECT_EQ(notifications.wait_for(2).size(), 2u);
    file = stored();
    EXPECT_EQ(file[0]["sent"], 2);
    EXPECT_EQ(file[0]["enabled"], false);
    auto listed = child.invoke("main", "trader_alerts_list", "{}");
    EXPECT_EQ(listed["ok"][0]["enabled"], false) << listed.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
    EXPECT_TRUE(
        named(gather_events(child, [](const auto&) { return true; }), "trader-restock-alert").empty());

    // The feeds and the dashboard answer through their commands.
    auto feed = child.invoke("main", "intelligence_snapshot", R"({"kind":"traders","mode":"regular"})");
    EXPECT_EQ(feed["ok"]["traders"][0]["id"], trader) << feed.dump();
    EXPECT_EQ(child.invoke("main", "intelligence_snapshot", R"({"kind":"traders","mode":"PVE"})")["error"],
        "error.state");
    auto weather = child.invoke("main", "intelligence_snapshot", R"({"kind":"weather","mode":"pve"})");
    EXPECT_EQ(weather["ok"]["weather"], "Clear") << weather.dump();
    auto status = child.invoke("main", "dashboard_status", "{}");
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_TRUE(status["ok"]["serverTime"].is_number()) << status.dump();
    EXPECT_EQ(status["ok"]["status"], 0);
    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
}

// Quest progress through the console, from logs generated the way the game writes them.
TEST(Program, RetrieveQuestsReportsEachModeAndSeesALogRewrittenBehindItsTimes)
{
    namespace fixture = quest_log_fixture;
    Installation installation;
    installation.write_packs();
    const auto logs = installation.temp / "game" / "Logs";
    const std::string quest_a = "5936d90786f7742b1420ba5b"; // in the built-in catalogue
    const std::string quest_b = "59674eb386f774539f14813a";
    const std::string unknown = fixture::hex_id(7);
    const std::string profile = fixture::hex_id(1);
    const std::string other_account_profile = fixture::hex_id(2);
    fixture::FolderOptions first;
    first.faults = true;
    first.rotated_parts = 1;
    fixture::write_folder(logs / fixture::folder_name(first.start),
        { { "PVE", other_account_profile, "999", { { quest_b, 12 } } },
            { "Regular", profile, "1234567", { { quest_a, 10 }, { unknown, 10 } } } },
        first);
    fixture::FolderOptions second;
    second.start = first.start + 86'400;
    fixture::write_folder(logs / fixture::folder_name(second.start),
        { { "szn", profile, "1234567", { { quest_a, 12 }, { quest_b, 11 } } } }, second);
    test_support::write_file(
        installation.roaming() / "quest-log-folder.json", nlohmann::json(logs.string()).dump());

    Child child(installation, {});
    auto report = child.invoke("main", "retrieve_quests", "{}");
    ASSERT_TRUE(report.contains("ok")) << report.dump() << child.errors();
    // Only the account seen last is reported; its pve profile belongs to the other account.
    auto expected = nlohmann::json::parse(R"({"modes":[
        {"mode":"regular","profile":")"
        + profile + R"(","active":[")" + quest_a + R"("],"completed":[],"failed":[]},
        {"mode":"pvp-season","profile":")"
        + profile + R"(","active":[],"completed":[")" + quest_a + R"("],"failed":[")" + quest_b + R"("]}],
        "files":5,"limited":false,"unknown":1})");
    auto& answer = report["ok"];
    ASSERT_EQ(answer["modes"].size(), 2u) << answer.dump();
    for (auto& mode : answer["modes"]) {
        EXPECT_EQ(
            mode["events"].size(), mode["active"].size() + mode["completed"].size() + mode["failed"].size());
        mode.erase("events");
        mode.erase("observedAt");
    }
    EXPECT_EQ(answer, expected);

    // A second call answers the same for unchanged files; bytes changed behind a kept size and
    // modification time are still seen, since a replaced file is a new inode or a new change time.
    auto strip = [](nlohmann::json answer) {
        for (auto& mode : answer["ok"]["modes"]) {
            mode.erase("events");
            mode.erase("observedAt");
        }
        return answer;
    };
    auto again = strip(child.invoke("main", "retrieve_quests", R"({"chooseFolder":null})"));
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"], expected);

    auto notes = logs / fixture::folder_name(second.start)
        / (fixture::folder_name(second.start).substr(4) + " notifications.log");
    struct stat before { };
    ASSERT_EQ(::stat(notes.c_str(), &before), 0) << notes;
    auto text = test_support::read_file(notes).value();
    auto at = text.find(quest_a);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, quest_a.size(), quest_b);
    test_support::write_file(notes, text);
    timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), times, 0), 0);
    auto changed = strip(child.invoke("main", "retrieve_quests", R"({"chooseFolder":null})"));
    ASSERT_TRUE(changed.contains("ok")) << changed.dump();
    EXPECT_NE(changed["ok"], expected);

    EXPECT_TRUE(child.invoke("main", "retrieve_quests", R"({"chooseFolder":"yes"})").contains("error"));

    // 4,000 of 4,200 logs are taken up, and the answer says the budget cut it short.
    const auto many = installation.temp / "many";
    for (int i = 0; i < 1400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "log_%04d", i);
        std::filesystem::create_directories(many / name);
        test_support::write_file(many / name / "application_000.log", "2024-05-10 18:00:02.000|x\n");
        test_support::write_file(
            many / name / "application.log", "2024-05-10 18:00:00.000|Session mode: PVE\n");
        test_support::write_file(many / name / "notifications.log", "2024-05-10 18:00:01.000|x\n");
    }
    test_support::write_file(
        installation.roaming() / "quest-log-folder.json", nlohmann::json(many.string()).dump());
    auto budget = child.invoke("main", "retrieve_quests", "{}");
    ASSERT_TRUE(budget.contains("ok")) << budget.dump();
    EXPECT_EQ(budget["ok"]["files"], 4000);
    EXPECT_EQ(budget["ok"]["limited"], true);
    EXPECT_EQ(budget["ok"]["modes"], nlohmann::json::array());
}

// The quest media commands through the console, against a stand-in wiki reached under the real host
// names: the gallery of the quest's page and one of its pictures; what is refused or fails answers
// the one error.
TEST(Program, QuestMediaAnswersTheWikiGalleryAndItsPicturesThroughTheCommands)
{
    Installation installation;
    installation.write_packs();
    const quest_media::WikiEndpoint real;
    auto wiki = fake_wiki::Wiki::start(installation.temp.path(), { real.wiki_host, real.image_host });
    ASSERT_TRUE(wiki) << wiki.error();
    std::string connect_to;
    for (const auto& entry : (*wiki)->connect_to())
        connect_to += (connect_to.empty() ? "" : ",") + entry;
    const std::string direct = real.wiki_host + "," + real.image_host;
    installation.extra = { "TOLLENBROOK_TEST_WIKI_CA=" + (*wiki)->ca_file(),
        std::string("TOLLENBROOK_TEST_WIKI_CONNECT_TO=") + connect_to, "no_proxy=" + direct,
        "NO_PROXY=" + direct };

    const std::string path = std::string(quest_media::kImagePathPrefix) + "a/ab/Debut_stash.png";
    const std::string picture = "https://" + real.image_host + path;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    (*wiki)->set_page("Debut",
        R"(<ul class="gallery"><li class="gallerybox"><div class="thumb"><img src=")" + picture
            + R"(" alt="x"></div><div class="gallerytext"><p>The <b>first</b> stash</p></div></li></ul>)");
    (*wiki)->set_image(path, png, "image/png");
    fake_client_control::Reply broken;
    broken.status = 500;
    (*wiki)->set_page_reply("Delivery_From_the_Past", broken);

    Child child(installation, {});
    const nlohmann::json gallery
        = nlohmann::json::array({ { { "url", picture }, { "caption", "The first stash" } } });
    auto media = child.invoke("main", "quest_reference_media", R"({"id":"5936d90786f7742b1420ba5b"})");
    EXPECT_EQ(media, nlohmann::json({ { "ok", gallery } })) << child.errors();
    auto image = child.invoke("main", "quest_reference_image", nlohmann::json({ { "url", picture } }).dump());
    EXPECT_EQ(image, nlohmann::json({ { "ok", "data:image/png;base64," + base::encode_base64(png) } }));
    // The gallery is kept: asking again sends nothing.
    EXPECT_EQ(child.invoke("main", "quest_reference_media", R"({"id":"5936d90786f7742b1420ba5b"})"), media);
    EXPECT_EQ((*wiki)->page_requests("Debut"), 1u);

    const nlohmann::json unavailable = { { "error", quest_media::kUnavailable } };
    const std::string elsewhere = "https://elsewhere.test" + path;
    for (const auto& [command, arguments] : std::vector<std::pair<std::string, nlohmann::json>> {
             { "quest_reference_image", { { "url", elsewhere } } },
             { "quest_reference_image", { { "url", "http://" + real.image_host + path } } },
             { "quest_reference_media", { { "id", "not-a-quest" } } },
             { "quest_reference_media", { { "id", "59674eb386f774539f14813a" } } }, // the wiki fails
         })
        EXPECT_EQ(child.invoke("main", command, arguments.dump()), unavailable) << command << arguments;
    EXPECT_EQ((*wiki)->page_requests("Delivery_From_the_Past"), 1u);
    EXPECT_EQ((*wiki)->image_requests(path), 1u) << "refused addresses are never fetched";

    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
}

// A running program with the real watcher: screenshots written into the folder become the
// Engine's position, seen by get_snapshot and in "compass-state"; pruning spares the user's own.
TEST(Program, ScreenshotsWrittenWhileTrackingBecomeThePositionAndOnlyArrivalsArePruned)
{
    Installation installation;
    installation.write_packs();
    const auto shots = installation.temp / "shots";
    std::filesystem::create_directories(shots);
    const auto shot = main_test::screenshot_name;
    const std::vector<std::filesystem::path> own = { shots / shot(900), shots / shot(901) };
    for (const auto& path : own)
        test_support::write_file(path, "mine");

    Child child(installation, {});
    ASSERT_TRUE(child.save_settings({ { "folder", shots.string() } }).is_object()) << child.errors();
    ASSERT_TRUE(child.start_tracking()) << child.errors();

    // Waits for the next "compass-state" to "main" whose captureCount is `count`, and answers its
    // payload.
    auto state_with_count = [&](int count) {
        return child.wait_for_event("main", "compass-state",
            [&](const nlohmann::json& state) { return state["captureCount"] == count; });
    };

    // A name that is not a game screenshot's changes nothing; the good one after it is the first
    // screenshot counted.
    test_support::write_file(shots / "2024-05-17[21-03]_1, 2_0, 0, 0, 1.png", "png");
    test_support::write_file(shots / shot(120), "png");
    auto shown = state_with_count(1);
    ASSERT_TRUE(shown.is_object()) << child.errors();
    EXPECT_EQ(shown["position"]["x"], 120.5);
    EXPECT_EQ(shown["position"]["filename"], shot(120));
    auto read_back = child.invoke("main", "get_snapshot", "{}");
    EXPECT_EQ(read_back["ok"]["position"]["x"], 120.5);
    EXPECT_EQ(read_back["ok"]["captureCount"], 1);

    // Twelve more arrivals: the ten newest stay, the user's own screenshots too. Another thread
    // may send the state with the new count before the pass has pruned, so the oldest are given
    // a moment to go.
    for (int x = 1; x <= 12; ++x) {
        test_support::write_file(shots / shot(x), "png");
        ASSERT_TRUE(state_with_count(1 + x).is_object()) << x;
    }
    auto gone = [&](const std::filesystem::path& path) {
        return main_test::wait_for_files({ shots }, [&] { return !std::filesystem::exists(path); });
    };
    EXPECT_TRUE(gone(shots / shot(120)));
    EXPECT_TRUE(gone(shots / shot(1)));
    EXPECT_TRUE(gone(shots / shot(2)));
    for (int x = 3; x <= 12; ++x)
        EXPECT_TRUE(std::filesystem::exists(shots / shot(x))) << x;
    for (const auto& path : own)
        EXPECT_TRUE(std::filesystem::exists(path)) << path;

    // The cleanup switch turns nothing off: the start-up would set it back on, so an "off" that
    // held until the next start would be no setting at all.
    ASSERT_TRUE(child.save_settings({ { "cleanup", false } }).is_object());
    for (int x = 13; x <= 15; ++x) {
        test_support::write_file(shots / shot(x), "png");
        ASSERT_TRUE(state_with_count(1 + x).is_object()) << x;
    }
    for (int x = 3; x <= 5; ++x)
        EXPECT_TRUE(gone(shots / shot(x))) << x;
    for (int x = 6; x <= 15; ++x)
        EXPECT_TRUE(std::filesystem::exists(shots / shot(x))) << x;

    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
}

// Pruning across a real restart: what arrived while the first run tracked is still the program's
// to prune in the second, so the folder does not grow by ten at every start; the user's own
// screenshots, and one of the program's that was changed since, stay.
TEST(Program, ArrivalsOfAnEarlierRunArePrunedAfterARestart)
{
    Installation installation;
    installation.write_packs();
    const auto shots = installation.temp / "shots";
    std::filesystem::create_directories(shots);
    const auto shot = main_test::screenshot_name;
    const std::vector<std::filesystem::path> own
        = { shots / shot(900), shots / shot(901), shots / shot(902) };
    for (const auto& path : own)
        test_support::write_file(path, "mine");
    auto files = [&] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(shots))
            ++count;
        return count;
    };
    auto settle_at = [&](std::size_t count) {
        return main_test::wait_for_files({ shots }, [&] { return files() == count; });
    };
    // Writes the screenshots at x in order, each counted before the next.
    auto arrive = [&](Child& child, int first, int last) {
        for (int x = first; x <= last; ++x) {
            test_support::write_file(shots / shot(x), "png");
            const int count = x - first + 1;
            if (!child
                     .wait_for_event("main", "compass-state",
                         [&](const nlohmann::json& state) { return state["captureCount"] == count; })
                     .is_object())
                return false;
        }
        return true;
    };

    {
        Child child(installation, {});
        ASSERT_TRUE(child.save_settings({ { "folder", shots.string() } }).is_object()) << child.errors();
        ASSERT_TRUE(child.start_tracking()) << child.errors();
        ASSERT_TRUE(arrive(child, 1, 12)) << child.errors();
        EXPECT_TRUE(settle_at(10 + own.size())) << files();
        child.send("tray quit");
        EXPECT_EQ(child.wait(), 0) << child.errors();
    }
    // The oldest survivor changed while the program was not running: now the user's.
    test_support::write_file(shots / shot(3), "edited");
    {
        Child child(installation, {});
        ASSERT_TRUE(child.start_tracking()) << child.errors();
        ASSERT_TRUE(arrive(child, 13, 15)) << child.errors();
        EXPECT_TRUE(settle_at(10 + own.size() + 1)) << files();
        for (int x = 4; x <= 5; ++x)
            EXPECT_FALSE(std::filesystem::exists(shots / shot(x))) << x;
        for (int x = 6; x <= 15; ++x)
            EXPECT_TRUE(std::filesystem::exists(shots / shot(x))) << x;
        EXPECT_TRUE(std::filesystem::exists(shots / shot(3)));
        for (const auto& path : own)
            EXPECT_TRUE(std::filesystem::exists(path)) << path;
        child.send("tray quit");
        EXPECT_EQ(child.wait(), 0) << child.errors();
    }
}

// A running program reads the raid panel of each new screenshot: exits, their states and the
// timer reach get_snapshot, and exits of another map switch the map (saved in the settings file).
TEST(Program, RenderedScreenshotsWhileTrackingShowTheirExitsAndTimerAndSwitchTheMap)
{
    Installation installation;
    installation.write_packs();
    const auto shots = installation.temp / "shots";
    const auto drafts = installation.temp / "drafts";
    std::filesystem::create_directories(shots);
    std::filesystem::create_directories(drafts);
    const auto shot_name = main_test::screenshot_name;

    Child child(installation, {});
    ASSERT_TRUE(child.save_settings({ { "folder", shots.string() }, { "mapId", "woods" } }).is_object())
        << child.errors();
    ASSERT_TRUE(child.start_tracking()) << child.errors();

    // Renders elsewhere and moves the finished file in, as the game's own writes appear whole.
    auto drop = [&](int x, std::vector<std::size_t> closed, std::uint32_t seconds) {
        auto draft
            = raid_test::render_shot(drafts / shot_name(x), 1920, 1080, "customs", 10, closed, seconds);
        std::filesystem::rename(draft.path, shots / shot_name(x));
        return draft.exits;
    };
    // The reading comes with the map it switched to, in one "compass-state".
    auto raid_with = [&](std::uint32_t seconds, std::chrono::seconds limit) {
        return child.wait_for_event(
            "main", "compass-state",
            [&](const nlohmann::json& state) {
                return state.value(nlohmann::json::json_pointer("/raid/remainingSeconds"), nlohmann::json())
                    == seconds;
            },
            limit);
    };
    auto entries = [](const std::vector<raid_screen::ExpectedExit>& exits) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& exit : exits)
            out.push_back({ { "id", exit.id }, { "status", exit.status } });
        return out;
    };

    // Customs exits while woods is selected: the first reading also prepares the recogniser.
    auto first = drop(700, { 3 }, 1154);
    auto switched = raid_with(1154, std::chrono::seconds(60));
    ASSERT_TRUE(switched.is_object()) << child.errors();
    EXPECT_EQ(switched["settings"]["mapId"], "customs");
    EXPECT_EQ(switched["raid"]["mapId"], "customs");
    EXPECT_EQ(switched["raid"]["entries"], entries(first));
    EXPECT_EQ(switched["raid"]["listVisible"], true);
    EXPECT_EQ(switched["position"]["filename"], shot_name(700));
    auto stored = nlohmann::json::parse(
        test_support::read_file(installation.roaming() / "settings.json").value_or("{}"));
    EXPECT_EQ(stored["mapId"], "customs");

    // A later screenshot with an exit closed: its reading reaches the snapshot at once.
    auto started = std::chrono::steady_clock::now();
    auto second = drop(701, { 0, 3 }, 1100);
    auto shown = raid_with(1100, std::chrono::seconds(10));
    auto took
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(shown.is_object()) << child.errors();
    EXPECT_EQ(shown["raid"]["entries"], entries(second));
    EXPECT_EQ(shown["position"]["filename"], shot_name(701));
    std::printf("[ reading shown after %lld ms ]\n", static_cast<long long>(took.count()));
    auto log = test_support::read_file(installation.local() / "logs" / "diagnostics" / "raid-reader.jsonl");
    ASSERT_TRUE(log) << "the reader logs every reading";
    EXPECT_NE(log->find("\"detectedMap\":{\"map_id\":\"customs\""), std::string::npos);

    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
}

}

// The self-updater end to end: the running program finds the release on the update service, fetches
// and verifies the installer, saves what it was doing, starts the installer and ends; the updated
// program picks the tracking up from the resume record and deletes it.
TEST(Program, UpdatesItselfAndTheUpdatedProgramResumesTracking)
{
    Installation installation;
    installation.write_packs();
    const auto shots = installation.temp / "shots";
    std::filesystem::create_directories(shots);
    const auto ca = installation.temp / "update-ca.pem";
    auto certificates = fake_client_control::make_test_ca(ca.string());
    ASSERT_TRUE(certificates.has_value()) << certificates.error();
    auto server = fake_update_server::Server::start(*certificates);
    ASSERT_TRUE(server.has_value()) << server.error();
    const std::string installer = test_support::read_file(TB_TEST_INSTALLER).value();
    nlohmann::json manifest
        = { { "version", "0.10.130" }, { "url", (*server)->origin() + "/Tollenbrook-0.10.130.msi" },
              { "signature", main_test::signed_release(installer, "0.10.130") },
              { "integrity", { { "size", installer.size() } } } };
    (*server)->set_file("/latest.json", manifest.dump());
    (*server)->set_file("/Tollenbrook-0.10.130.msi", installer, "\"v130\"");
    const auto record = installation.temp / "installer.jsonl";
    installation.extra = { "TOLLENBROOK_TEST_UPDATE_ENDPOINT=" + (*server)->origin() + "/latest.json",
        "TOLLENBROOK_TEST_UPDATE_CA=" + ca.string(), "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1",
        "TOLLENBROOK_TEST_INSTALLER_RECORD=" + record.string() };

    {
        Child child(installation, {});
        ASSERT_TRUE(child.save_settings({ { "folder", shots.string() } }).is_object()) << child.errors();
        ASSERT_TRUE(child.invoke("main", "set_running", R"({"running":true})").contains("ok"));

        auto checked = child.invoke("main", "updater_check", "{}");
        EXPECT_EQ(checked, nlohmann::json({ { "ok", { { "status", "ready" }, { "version", "0.10.130" } } } }))
            << child.errors();
        child.send("invoke main updater_install {}");
        EXPECT_EQ(child.wait(), 0) << child.errors();
    }
    auto started = nlohmann::json::parse(test_support::read_file(record).value_or(""), nullptr, false);
    ASSERT_TRUE(started.is_object()) << test_support::read_file(record).value_or("(no record)");
    EXPECT_EQ(started["arguments"],
        nlohmann::json({ "--install-mode", "quiet", "--relaunch", installation.program.string() }));
    EXPECT_EQ(test_support::read_file(started["program"].get<std::string>()), installer);
    std::filesystem::remove_all(std::filesystem::path(started["program"].get<std::string>()).parent_path());
    ASSERT_TRUE(std::filesystem::exists(installation.roaming() / "update-resume.bin"));

    // What the installer does: the new release beside the program.
    installation.write_packs({}, "0.10.130");
    Child updated(installation, {});
    auto snapshot = updated.invoke("main", "get_snapshot", "{}");
    ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump() << updated.errors();
    EXPECT_EQ(snapshot["ok"]["running"], true);
    EXPECT_EQ(snapshot["ok"]["settings"]["folder"], shots.string());
    EXPECT_FALSE(std::filesystem::exists(installation.roaming() / "update-resume.bin"));
    // The release it runs now is not older than the one offered: nothing to install.
    auto again = updated.invoke("main", "updater_check", "{}");
    EXPECT_EQ(again, nlohmann::json({ { "ok", { { "status", "current" } } } }));
}

// The phone companion in a real browser: Debian's Chromium opens the page from the signed packs,
// gets its cookie from "/", follows the player over "/live" as screenshots arrive, and sees the
// channel close when sharing stops.
TEST(Program, ThePhonePageFollowsThePlayerInARealBrowserUntilSharingStops)
{
    Installation installation;
    // Test builds keep the phone service on loopback, on a free port.
    installation.extra = { "TOLLENBROOK_TEST_MOBILE_PORT=0" };
    installation.write_packs();
    std::filesystem::create_directories(installation.temp / "browser");
    main_test::Browser browser(installation.temp / "browser", installation.temp / "browser.log");
    TB_REQUIRE(browser.failure().empty(),
        "no headless browser here (chromium, node and playwright-core are in tools/deps): "
            << browser.failure() << "\n"
            << test_support::read_file(installation.temp / "browser.log").value_or(""));
    const auto shots = installation.temp / "shots";
    std::filesystem::create_directories(shots);
    auto shot = [](int x) {
        return "2024-05-17[21-03]_" + std::to_string(x) + ".5, 3.25, -84.75_0, 0.7071068, 0, 0.7071068_"
            + std::to_string(x) + ".png";
    };

    Child child(installation, {});
    auto snapshot = child.invoke("main", "get_snapshot", "{}");
    ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump() << child.errors();
    auto settings = snapshot["ok"]["settings"];
    settings["folder"] = shots.string();
    nlohmann::json saving = { { "settings", settings }, { "fields", nlohmann::json::array({ "folder" }) } };
    ASSERT_TRUE(child.invoke("main", "save_settings", saving.dump()).contains("ok"));

    EXPECT_EQ(child.invoke("main", "mobile_status", "{}")["ok"],
        nlohmann::json::parse(R"({"enabled":false,"url":""})"));
    auto shared = child.invoke("main", "set_mobile_view", R"({"enabled":true})");
    ASSERT_TRUE(shared.contains("ok")) << shared.dump() << child.errors();
    const std::string url = shared["ok"]["url"];
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    const std::string port = url.substr(url.rfind(':') + 1);

    // Another name for this machine is a foreign host: no page, no cookie.
    auto foreign = browser.call({ "open", "http://localhost:" + port + "/" });
    EXPECT_EQ(foreign["status"], 403) << foreign.dump();
    EXPECT_EQ(browser.call({ "cookies" })["cookies"].size(), 0u);

    auto opened = browser.call({ "open", url + "/" });
    ASSERT_EQ(opened["status"], 200) << opened.dump();
    auto channel = browser.call({ "wait", "#channel", "open", 10'000 });
    ASSERT_EQ(channel["ok"], true) << channel.dump();
    auto cookies = browser.call({ "cookies" })["cookies"];
    ASSERT_EQ(cookies.size(), 1u) << cookies.dump();
    EXPECT_EQ(cookies[0]["name"], "raid_session");
    EXPECT_EQ(cookies[0]["value"].get<std::string>().size(), 32u);
    EXPECT_EQ(cookies[0]["httpOnly"], true);
    EXPECT_EQ(cookies[0]["sameSite"], "Strict");

    // The navigation the desktop hands over reaches the open page.
    ASSERT_TRUE(
        child.invoke("main", "set_mobile_navigation", R"({"navigation":{"exit":"ZB-1011"}})").contains("ok"));
    EXPECT_EQ(browser.call({ "wait", "#navigation", "ZB-1011", 5'000 })["ok"], true);

    // Tracking on; once the runtime thread has restarted its watch, new screenshots are positions.
    ASSERT_TRUE(child.start_tracking()) << child.errors();
    EXPECT_EQ(browser.call({ "wait", "#running", "running", 5'000 })["ok"], true);
    for (int x : { 321, 654 }) {
        test_support::write_file(shots / shot(x), "png");
        auto moved = browser.call({ "wait", "#position", std::to_string(x) + ".5, ", 10'000 });
        EXPECT_EQ(moved["ok"], true) << moved.dump() << child.errors();
    }
    std::filesystem::create_directories(TB_ARTIFACT_DIR);
    EXPECT_EQ(browser.call({ "screenshot", std::string(TB_ARTIFACT_DIR) + "/phone-page.png" })["ok"], true);

    // Stopping closes the open channel at once.
    ASSERT_EQ(browser.call({ "open", url + "/" })["status"], 200);
    ASSERT_EQ(browser.call({ "wait", "#channel", "open", 10'000 })["ok"], true);
    auto stopped = child.invoke("main", "set_mobile_view", R"({"enabled":false})");
    EXPECT_EQ(stopped["ok"], nlohmann::json::parse(R"({"enabled":false,"url":""})"));
    auto closed = browser.call({ "wait", "#channel", "closed", 1'000 });
    EXPECT_EQ(closed["ok"], true) << closed.dump();
    // A connection the browser kept open is refused; a new one finds nothing listening.
    auto after = browser.call({ "eval", "fetch('/state').then((r) => r.status, () => 'unreachable')" });
    EXPECT_TRUE(after["value"] == 404 || after["value"] == "unreachable") << after.dump();

    child.send("tray quit");
    EXPECT_EQ(child.wait(), 0) << child.errors();
}
