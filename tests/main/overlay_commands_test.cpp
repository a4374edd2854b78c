// The overlay editing, display, tactical map and folder dialog commands through the dispatcher,
// on the headless shell.

#include "command_fixture.h"
#include "main/handlers.h"
#include "platform/fake_desktop.h"
#include "support/temp_folder.h"
#include "window_lifecycle/window_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

namespace {

using Json = base::json::Value;
using main_test::Commands;
using namespace std::chrono_literals;

struct OverlayCommands : Commands, ::testing::Test {
    std::atomic<int> broadcasts { 0 };
    shell::ListenerId listener
        = running.app().listen("compass-state", [this](const shell::Event&) { ++broadcasts; });

    std::filesystem::path settings_file() const
    {
        return home.root() / "config" / "local.tollenbrook.desktop" / "settings.json";
    }
    shell_headless::WindowState overlay()
    {
        running.drain();
        return *running.backend().window_state("overlay");
    }
    void move_overlay(std::int32_t x, std::int32_t y)
    {
        ASSERT_TRUE(running.app().get_window("overlay")->set_position({ x, y }).has_value());
        running.drain();
    }
    static shell::Monitor monitor(
        std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h)
    {
        shell::Monitor m;
        m.name = std::move(name);
        m.position = { x, y };
        m.size = { w, h };
        m.work_area_position = m.position;
        m.work_area_size = m.size;
        return m;
    }
};

TEST_F(OverlayCommands, EveryCommandRefusesTheWindowsItDoesNotServe)
{
    for (const char* command :
        { "set_overlay_editing", "set_tactical_open", "list_displays", "choose_folder" })
        EXPECT_EQ(call("overlay", command, { { "opened", true } }),
            std::unexpected(std::string("error.mainWindow")))
            << command;
    EXPECT_EQ(call("tactical", "finish_overlay_edit"), std::unexpected(std::string("error.mainWindow")));
    EXPECT_TRUE(running.backend().dialog_driver().asked().empty()) << "no dialog for a refused call";
}

TEST_F(OverlayCommands, AnEditStoresTheDraggedPositionClampedAndHardensTheOverlayAgain)
{
    change([](engine::Engine& e) {
        e.settings.overlayDisplay = "monitor";
        e.settings.overlayMonitor = "0:0:1920:1080";
        e.preview_until = engine::Clock::now() + 1h;
    });
    EXPECT_EQ(call("main", "finish_overlay_edit"), std::unexpected(std::string("error.preview")));
    EXPECT_FALSE(std::filesystem::exists(settings_file())) << "not editing: nothing saved";

    auto editing = call_value("tactical", "set_overlay_editing");
    ASSERT_TRUE(editing) << editing.error();
    EXPECT_EQ((*editing)["overlayEditing"], true);
    EXPECT_EQ((*editing)["overlayPreview"], false) << "editing ends the preview";
    EXPECT_TRUE(overlay().visible);
    EXPECT_FALSE(overlay().ignore_cursor_events);
    EXPECT_TRUE(overlay().focusable);
    ASSERT_TRUE(call("main", "set_overlay_editing")) << "a second call shows it again";
    EXPECT_EQ(broadcasts, 2);

    // Left of and below the monitor's reach: 0 and 20000, never negative.
    move_overlay(-50, 30000);
    auto finished = call_value("overlay", "finish_overlay_edit");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ((*finished)["overlayEditing"], false);
    EXPECT_EQ((*finished)["settings"]["overlayX"], 0);
    EXPECT_EQ((*finished)["settings"]["overlayY"], 20000);
    EXPECT_TRUE(overlay().ignore_cursor_events);
    EXPECT_FALSE(overlay().focusable);
    auto saved = model::Settings::from_text(test_support::read_file(settings_file()).value_or(""));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->overlayX, 0);
    EXPECT_EQ(saved->overlayY, 20000);
    EXPECT_EQ(saved->overlayDisplay, "monitor") << "only the offsets change";

    ASSERT_TRUE(call("main", "set_overlay_editing"));
    move_overlay(30000, 250);
    finished = call_value("main", "finish_overlay_edit");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ((*finished)["settings"]["overlayX"], 20000);
    EXPECT_EQ((*finished)["settings"]["overlayY"], 250);
}

TEST_F(OverlayCommands, OffsetsAreMeasuredFromTheGameOrTheNamedMonitor)
{
    running.backend().set_monitors(
        { monitor("Left", -1920, 0, 1920, 1080), monitor("Main", 0, 0, 2560, 1440) }, 1);
    auto desktop = std::make_unique<platform::FakeDesktop>();
    desktop->add({ .handle = platform::WindowHandle { 7 },
        .image_name = "EscapeFromTarkov.exe",
        .client = platform::GameRect { 200, 100, 1600, 900 } });
    platform::install_system_desktop(std::move(desktop));

    change([](engine::Engine& e) {
        e.settings.overlayDisplay = "game";
        e.settings.overlayMonitor = "-1920:0:1920:1080";
    });
    ASSERT_TRUE(call("main", "set_overlay_editing"));
    move_overlay(260, 130);
    auto finished = call_value("main", "finish_overlay_edit");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ((*finished)["settings"]["overlayX"], 60);
    EXPECT_EQ((*finished)["settings"]["overlayY"], 30);

    change([](engine::Engine& e) { e.settings.overlayDisplay = "monitor"; });
    ASSERT_TRUE(call("main", "set_overlay_editing"));
    move_overlay(-1800, 40);
    finished = call_value("main", "finish_overlay_edit");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ((*finished)["settings"]["overlayX"], 120);
    EXPECT_EQ((*finished)["settings"]["overlayY"], 40);
}

TEST_F(OverlayCommands, AFailedSaveKeepsEditingAndTheStoredOffsets)
{
    ASSERT_TRUE(call("main", "set_overlay_editing"));
    std::filesystem::create_directories(home.root() / "config");
    std::ofstream(home.root() / "config" / "local.tollenbrook.desktop") << "x";
    move_overlay(100, 100);
    auto failed = call("main", "finish_overlay_edit");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "error.save");
    EXPECT_TRUE(state().overlay_editing);
    EXPECT_EQ(state().settings.overlayX, -1);
    poison();
    EXPECT_EQ(call("main", "finish_overlay_edit"), std::unexpected(std::string("error.preview")));
    EXPECT_EQ(call("main", "set_overlay_editing"), std::unexpected(std::string("error.preview")));
}

TEST_F(OverlayCommands, DisplaysAreListedWithTheirIdsNamesAndThePrimaryOne)
{
    running.backend().set_monitors(
        { monitor("DP-1", 0, 0, 2560, 1440), monitor("", -1920, 120, 1920, 1080) }, 0);
    auto listed = call("tactical", "list_displays");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->text,
        R"([{"id":"0:0:2560:1440","name":"DP-1","width":2560,"height":1440,"primary":true},)"
        R"({"id":"-1920:120:1920:1080","name":"Monitor 2","width":1920,"height":1080,"primary":false}])");
}

TEST_F(OverlayCommands, TheTacticalMapOpensOnlyOverTheGameOrInTestMode)
{
    EXPECT_EQ(call("main", "set_tactical_open", { { "opened", true } }),
        std::unexpected(std::string("error.mapFocus")));
    EXPECT_FALSE(state().tactical_open);
    EXPECT_EQ(broadcasts, 0);

    change([](engine::Engine& e) { e.test_mode = true; });
    auto opened = call_value("tactical", "set_tactical_open", { { "opened", true } });
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["tacticalOpen"], true);
    EXPECT_FALSE(state().tactical_area.has_value()) << "not anchored to a game";
    EXPECT_EQ(broadcasts, 1);

    auto closed = call_value("main", "set_tactical_open", { { "opened", false } });
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ((*closed)["tacticalOpen"], false);
    ASSERT_TRUE(call("main", "set_tactical_open", { { "opened", false } })) << "closing a closed map";
    EXPECT_EQ(broadcasts, 3) << "each close broadcasts";
    running.drain();
    EXPECT_FALSE(running.backend().window_state("tactical")->visible);
}

TEST_F(OverlayCommands, TheFolderDialogIsTitledInTheLanguageAndOnlyAnswersThePath)
{
    auto& dialogs = running.backend().dialog_driver();
    const std::pair<const char*, const char*> titles[]
        = { { "de", "Tarkov-Screenshot-Ordner" }, { "tr", "Tarkov ekran görüntüsü klasörü" },
              { "en", "Tarkov screenshot folder" }, { "es-MX", "Tarkov screenshot folder" },
              { "zh-CN", "Tarkov screenshot folder" }, { "", "Tarkov screenshot folder" } };
    for (const auto& [language, title] : titles) {
        change([&](engine::Engine& e) { e.settings.language = language; });
        auto cancelled = call("main", "choose_folder");
        ASSERT_TRUE(cancelled) << cancelled.error();
        EXPECT_EQ(cancelled->text, "null") << "an unanswered dialog is a cancel";
        ASSERT_FALSE(dialogs.asked().empty());
        EXPECT_EQ(dialogs.asked().back().title, title) << language;
        EXPECT_FALSE(dialogs.asked().back().start.has_value());
    }

    auto before = state().settings;
    dialogs.answer_next(std::filesystem::path("/home/player/Shots \xff"));
    auto chosen = call_value("tactical", "choose_folder");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, Json("/home/player/Shots \xef\xbf\xbd")) << "bytes that are not text are replaced";
    EXPECT_EQ(state().settings, before) << "choosing stores nothing";
    EXPECT_EQ(broadcasts, 0);

    poison();
    EXPECT_EQ(call("main", "choose_folder"), std::unexpected(std::string("error.state")));
}

struct TacticalClose : ::testing::Test {
    shell_test::TempHome home;
    engine::Shared engine = engine::share(main_test::Commands::make_engine());
    shell_test::RunningApp running {
        [](shell::Builder& builder) { builder.on_window_event(main::window_event); },
        [this](const shell::AppHandle& app) { app.manage(engine); },
    };
};

TEST_F(TacticalClose, ACloseFromTheFrameClosesTheMapAndKeepsTheWindowWhileTheWindowLockIsHeld)
{
    ASSERT_TRUE(window_lifecycle::ensure(running.app(), "tactical").has_value());
    engine->lock_taking_over()->tactical_open = true;
    // A background thread holds the window lock and waits for the main thread, as the runtime
    // thread's release does; the main thread's close must not need the lock.
    std::lock_guard guard(window_lifecycle::window_lock());
    running.backend().user_close("tactical");
    std::promise<void> done;
    ASSERT_TRUE(running.app().run_on_main_thread([&] { done.set_value(); }).has_value());
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(engine->lock_taking_over()->tactical_open);
    EXPECT_TRUE(running.backend().window_state("tactical").has_value()) << "kept for the next opening";
}

}
