// The window steps of the runtime thread on the headless shell: the overlay's placement, the
// tactical map's window and the release of hidden windows.

#include "engine/event_sink.h"
#include "groups/groups.h"
#include "platform/fake_desktop.h"
#include "runtime/loop.h"
#include "runtime/overlay.h"
#include "runtime/tactical_window.h"
#include "runtime/window_release.h"
#include "shell/fixture.h"
#include "window_lifecycle/window_lifecycle.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr platform::WindowHandle kGame { 0x1000 };

shell::Monitor monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t width,
    std::uint32_t height, double scale = 1.0)
{
    shell::Monitor m;
    m.name = std::move(name);
    m.position = { x, y };
    m.size = { width, height };
    m.work_area_position = m.position;
    m.work_area_size = m.size;
    m.scale_factor = scale;
    return m;
}

base::json::Value room(int members, bool self_listed = true)
{
    base::json::Value list = base::json::Value::array();
    for (int i = 0; i < members; ++i)
        list.push_back({ { "id", "m" + std::to_string(i) } });
    return { { "roomId", "r1" }, { "selfId", self_listed ? "m0" : "me" }, { "displayName", "Me" },
        { "members", list } };
}

TEST(OverlayWanted, EditingWinsAndEachDisplayHasItsRule)
{
    struct Case {
        const char* why;
        runtime::OverlayFlags flags;
        std::string display;
        bool wanted;
    };
    using F = runtime::OverlayFlags;
    const Case cases[] = {
        { "hidden", F { .running = true, .game_focused = true }, "hidden", false },
        { "editing shows even hidden", F { .editing = true }, "hidden", true },
        { "editing shows over the map", F { .tactical_open = true, .editing = true }, "game", true },
        { "minimap off hides while editing", F { .minimap_enabled = false, .editing = true }, "game", false },
        { "the map hides it", F { .tactical_open = true, .running = true, .game_focused = true }, "game",
            false },
        { "game: running in front", F { .running = true, .game_focused = true }, "game", true },
        { "game: running behind", F { .running = true }, "game", false },
        { "game: preview", F { .preview_active = true }, "game", true },
        { "other texts count as game", F { .running = true }, "elsewhere", false },
        { "monitor: running", F { .running = true }, "monitor", true },
        { "monitor: preview", F { .preview_active = true }, "monitor", true },
        { "monitor: stopped", F {}, "monitor", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::overlay_wanted(c.flags, c.display), c.wanted) << c.why;
}

class WindowSteps : public ::testing::Test {
protected:
    WindowSteps()
    {
        running.backend().set_monitors(
            { monitor("Left", -1920, 0, 1920, 1080), monitor("", 0, 0, 2560, 1440) }, 1);
        desktop.add({ .handle = kGame,
            .image_name = "EscapeFromTarkov.exe",
            .client = platform::GameRect { 100, 50, 1600, 900 } });
        desktop.foreground = kGame;
        state.settings = model::Settings::make_default();
    }

    std::optional<shell_headless::WindowState> window(const char* label)
    {
        running.drain();
        return running.backend().window_state(label);
    }

    void overlay()
    {
        runtime::OverlayHost host { running.app(), desktop, minimap,
            [this] { return static_cast<unsigned>(groups::team_rows(group)); } };
        runtime::update_overlay(host, engine, state, game, placement);
        running.drain();
    }

    void tactical(runtime::Clock::time_point at)
    {
        runtime::update_tactical({ running.app(), sink, desktop }, engine, tactical_placement, at);
        running.drain();
    }

    platform::WindowHandle native(const char* label)
    {
        return platform::WindowHandle { window(label)->native_id };
    }

    shell_test::TempHome home;
    shell_test::RunningApp running;
    platform::FakeDesktop desktop;
    engine::Shared engine = engine::share(engine::Engine {});
    engine::RecordingSink sink;
    runtime::LoopState state;
    runtime::GameWindowTrack game;
    runtime::OverlayPlacement placement;
    runtime::TacticalPlacement tactical_placement;
    base::json::Value group;
    bool minimap = true;
};

TEST_F(WindowSteps, AMonitorOverlayIsPlacedAtTheTopRightAndHardened)
{
    state.settings.overlayDisplay = "monitor";
    state.settings.overlayMonitor = "0:0:2560:1440";
    state.settings.showTeam = false;
    state.running = true;
    overlay();
    auto shown = window("overlay");
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(shown->visible);
    EXPECT_TRUE(state.changed);
    EXPECT_EQ(shown->size, (shell::PhysicalSize { 360, 480 }));
    EXPECT_EQ(shown->position, (shell::PhysicalPosition { 2560 - 360 - 18, 18 }));
    EXPECT_TRUE(shown->ignore_cursor_events);
    EXPECT_FALSE(shown->focusable);

    // The squad's rows make it taller; a stored offset is clamped to the room left.
    group = room(2);
    state.settings.showTeam = true;
    state.settings.overlayX = 20000;
    state.settings.overlayY = 100;
    overlay();
    shown = window("overlay");
    EXPECT_EQ(shown->size, (shell::PhysicalSize { 360, 520 }));
    EXPECT_EQ(shown->position, (shell::PhysicalPosition { 2560 - 360, 100 }));

    // Not wanted any more: hidden once, kept.
    state.changed = false;
    state.running = false;
    overlay();
    EXPECT_FALSE(window("overlay")->visible);
    EXPECT_TRUE(state.changed);
}

TEST_F(WindowSteps, AGameOverlayFollowsTheGameWindowAndFallsBackToAMonitor)
{
    state.settings.overlayDisplay = "game";
    state.settings.overlayX = 40;
    state.settings.overlayY = 30;
    state.settings.showTeam = false;
    state.running = true;
    game.focused = true;
    game.client_rect = { 100, 50, 1600, 900 };
    overlay();
    EXPECT_EQ(window("overlay")->position, (shell::PhysicalPosition { 140, 80 }));

    // The game moved: the overlay moves with it.
    game.client_rect = { 300, 200, 1600, 900 };
    overlay();
    EXPECT_EQ(window("overlay")->position, (shell::PhysicalPosition { 340, 230 }));

    // Behind, but known: placed from the known window's client area.
    game.focused = false;
    game.known = true;
    game.known_handle = kGame;
    state.preview_active = true;
    overlay();
    EXPECT_EQ(window("overlay")->position, (shell::PhysicalPosition { 140, 80 }));

    // No game: the named monitor, then the one at (0, 0).
    game.known = false;
    state.settings.overlayMonitor = "-1920:0:1920:1080";
    overlay();
    EXPECT_EQ(window("overlay")->position, (shell::PhysicalPosition { -1880, 30 }));
    state.settings.overlayMonitor = "9:9:9:9";
    overlay();
    EXPECT_EQ(window("overlay")->position, (shell::PhysicalPosition { 40, 30 }));
}

TEST_F(WindowSteps, EditingMakesTheOverlayInteractiveAndItsEndHardensItAgain)
{
    state.settings.overlayDisplay = "hidden";
    state.overlay_editing = true;
    overlay();
    auto editing = window("overlay");
    EXPECT_TRUE(editing->visible);
    EXPECT_FALSE(editing->ignore_cursor_events);
    EXPECT_TRUE(editing->focusable);
    state.overlay_editing = false;
    state.preview_active = true;
    state.settings.overlayDisplay = "monitor";
    overlay();
    EXPECT_TRUE(window("overlay")->ignore_cursor_events);

    // Destroyed meanwhile: made again, placed and shown in the same pass.
    ASSERT_TRUE(running.app().get_window("overlay")->destroy().has_value());
    running.drain();
    overlay();
    auto remade = window("overlay");
    ASSERT_TRUE(remade.has_value());
    EXPECT_TRUE(remade->visible);
    EXPECT_EQ(remade->size, (shell::PhysicalSize { 360, 480 }));
}

TEST_F(WindowSteps, TheTacticalMapCoversTheGameWithAMarginAndClosesWhenItLosesTheFront)
{
    runtime::Clock::time_point now {};
    ASSERT_TRUE(window_lifecycle::ensure(running.app(), "tactical").has_value());
    desktop.add({ .handle = native("tactical"), .image_name = "tollenbrook" });
    {
        auto e = engine->lock_taking_over();
        e->tactical_open = true;
        e->tactical_window = kGame;
        e->tactical_area = platform::GameRect { 0, 0, 2560, 1440 };
    }
    tactical(now);
    auto shown = window("tactical");
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(shown->visible);
    EXPECT_EQ(shown->size, (shell::PhysicalSize { 2512, 1392 }));
    EXPECT_EQ(shown->position, (shell::PhysicalPosition { 24, 24 }));
    // Activated: the desktop hands it the foreground.
    EXPECT_EQ(desktop.foreground, native("tactical"));

    // In front after the grace: stays open.
    tactical(now + 500ms);
    EXPECT_TRUE(engine->lock_taking_over()->tactical_open);
    // The user clicks into the game within the grace: the map stays open until the grace ends.
    desktop.foreground = kGame;
    tactical_placement.focus_deadline = now + 800ms;
    tactical(now + 700ms);
    EXPECT_TRUE(engine->lock_taking_over()->tactical_open);
    tactical(now + 900ms);
    EXPECT_FALSE(engine->lock_taking_over()->tactical_open);
    EXPECT_FALSE(window("tactical")->visible) << "hidden, kept";
    EXPECT_EQ(desktop.foreground, kGame);
    EXPECT_EQ(sink.events().back().name, "compass-state");
}

TEST_F(WindowSteps, TheTacticalWindowHasAMinimumSizeAndScalesItsMargin)
{
    running.backend().set_monitors({ monitor("Scaled", 0, 0, 2560, 1440, 1.25) }, 0);
    {
        auto e = engine->lock_taking_over();
        e->tactical_open = true;
        e->tactical_area = platform::GameRect { 0, 0, 2560, 1440 };
    }
    tactical({});
    EXPECT_EQ(window("tactical")->size, (shell::PhysicalSize { 2500, 1380 }));
    EXPECT_EQ(window("tactical")->position, (shell::PhysicalPosition { 30, 30 }));
    engine->lock_taking_over()->tactical_area = platform::GameRect { 10, 10, 300, 200 };
    tactical({});
    EXPECT_EQ(window("tactical")->size, (shell::PhysicalSize { 320, 320 }));
}

TEST_F(WindowSteps, AnUnanchoredMapCoversThePrimaryMonitor)
{
    engine->lock_taking_over()->tactical_open = true;
    tactical({});
    EXPECT_EQ(window("tactical")->size, (shell::PhysicalSize { 2512, 1392 }));
    EXPECT_EQ(window("tactical")->position, (shell::PhysicalPosition { 24, 24 }));
}

class HiddenRelease : public WindowSteps {
protected:
    void release(runtime::Clock::time_point at)
    {
        runtime::release_hidden_windows(
            running.app(), engine, [this] { return scanner_active; }, since, at);
        running.drain();
    }
    runtime::HiddenSince since;
    bool scanner_active = false;
    runtime::Clock::time_point start = runtime::Clock::time_point {} + 1h;
};

TEST_F(HiddenRelease, AHiddenUnneededWindowGoesAfterAMinuteAndNotBefore)
{
    ASSERT_TRUE(window_lifecycle::ensure(running.app(), "overlay").has_value());
    ASSERT_TRUE(window_lifecycle::ensure(running.app(), "tactical").has_value());
    release(start);
    release(start + 59s);
    EXPECT_TRUE(window("overlay").has_value()) << "59 s is not enough";
    release(start + 60s);
    EXPECT_FALSE(window("overlay").has_value());
    EXPECT_FALSE(window("tactical").has_value());
    EXPECT_TRUE(since.empty());
}

TEST_F(HiddenRelease, NeededOrVisibleWindowsStayAndABriefShowStartsTheMinuteAgain)
{
    auto overlay = window_lifecycle::ensure(running.app(), "overlay").value();
    ASSERT_TRUE(window_lifecycle::ensure(running.app(), "tactical").has_value());
    ASSERT_TRUE(window_lifecycle::ensure(running.app(), "scanner").has_value());
    scanner_active = true;
    {
        auto e = engine->lock_taking_over();
        e->running = true;
        e->tactical_open = true;
    }
    release(start);
    release(start + 120s);
    EXPECT_TRUE(window("overlay").has_value()) << "needed while tracking runs";
    EXPECT_TRUE(window("tactical").has_value()) << "needed while the map is open";
    EXPECT_TRUE(window("scanner").has_value()) << "needed while the scanner shows results";

    {
        auto e = engine->lock_taking_over();
        e->running = false;
        e->tactical_open = false;
    }
    release(start + 130s);
    ASSERT_TRUE(overlay.show().has_value());
    release(start + 150s);
    ASSERT_TRUE(overlay.hide().has_value());
    release(start + 160s);
    release(start + 215s);
    EXPECT_TRUE(window("overlay").has_value()) << "seen visible at 150 s: the minute starts at 160 s";
    EXPECT_FALSE(window("tactical").has_value());
    release(start + 220s);
    EXPECT_FALSE(window("overlay").has_value());
}

}
