#include "loop_fixture.h"

#include <gtest/gtest.h>

using runtime_test::kGame;
using runtime_test::LoopFixture;

namespace {

using namespace std::chrono_literals;

runtime::GameWindowTrack track(bool focused, bool known)
{
    runtime::GameWindowTrack t;
    t.focused = focused;
    t.known = known;
    return t;
}

}

TEST(UpdateStatus, RunningStatusFollowsTheGameAndTheFlags)
{
    struct Case {
        const char* why;
        std::string before;
        bool focused, known, paused, tactical, manual, resume, has_position;
        std::string after;
    };
    const Case cases[] = {
        { "paused capture wins", "status.tracking", true, true, true, true, false, false, true,
            "status.capturePaused" },
        { "tactical map open", "status.tracking", true, true, false, true, false, false, true,
            "status.mapOpen" },
        { "back in front with a fix", "status.paused", true, true, false, false, false, false, true,
            "status.tracking" },
        { "back in front without a fix", "status.paused", true, true, false, false, false, false, false,
            "status.waitingFix" },
        { "back in front, manual mode", "status.waitingGame", true, true, false, false, true, false, true,
            "status.waitingManual" },
        { "back from the map, resume pending", "status.mapOpen", true, true, false, false, false, true, true,
            "status.resumingCapture" },
        { "in front keeps tracking", "status.tracking", true, true, false, false, false, false, true,
            "status.tracking" },
        { "in front keeps a key error", "error.key", true, true, false, false, false, false, true,
            "error.key" },
        { "minimised or behind", "status.tracking", false, true, false, false, false, false, true,
            "status.paused" },
        { "no game at all", "status.tracking", false, false, false, false, false, false, true,
            "status.waitingGame" },
    };
    for (const auto& c : cases) {
        engine::Engine e;
        e.running = true;
        e.status = c.before;
        e.capture_paused = c.paused;
        e.tactical_open = c.tactical;
        e.settings.captureMode = c.manual ? "manual" : "automatic";
        e.resume_pending = c.resume;
        if (c.has_position)
            e.position = model::Position {};
        bool changed = false;
        runtime::update_status(e, track(c.focused, c.known), changed);
        EXPECT_EQ(e.status, c.after) << c.why;
    }
}

TEST(UpdateStatus, StoppedKeepsTheStatusButFollowsTheGame)
{
    engine::Engine e;
    e.status = "status.stopped";
    bool changed = false;
    runtime::update_status(e, track(false, true), changed);
    EXPECT_EQ(e.status, "status.stopped");
    EXPECT_FALSE(e.game_focused);
    EXPECT_TRUE(e.game_detected);
    EXPECT_TRUE(changed);
    changed = false;
    runtime::update_status(e, track(false, true), changed);
    EXPECT_FALSE(changed) << "nothing differs the second time";
    runtime::update_status(e, track(true, true), changed);
    EXPECT_TRUE(e.game_focused);
    EXPECT_TRUE(changed);
}

TEST(TrackGameWindow, ChecksTheForegroundEvery100msAndPresenceEverySecond)
{
    platform::FakeDesktop desktop;
    desktop.add({ .handle = kGame,
        .image_name = "EscapeFromTarkov.exe",
        .client = platform::GameRect { 10, 20, 800, 600 } });
    runtime::GameWindowTrack t;
    runtime::Clock::time_point start {};
    desktop.foreground = kGame;
    runtime::track_game_window(t, desktop, start + 50ms);
    EXPECT_FALSE(t.focused) << "too soon for a focus check";
    EXPECT_FALSE(t.known) << "too soon for a presence check";
    runtime::track_game_window(t, desktop, start + 100ms);
    EXPECT_TRUE(t.focused);
    EXPECT_TRUE(t.known);
    EXPECT_EQ(t.known_handle, kGame);
    EXPECT_EQ(t.client_rect, (platform::GameRect { 10, 20, 800, 600 }));

    desktop.find(kGame)->minimized = true;
    runtime::track_game_window(t, desktop, start + 150ms);
    EXPECT_TRUE(t.focused) << "kept between checks";
    runtime::track_game_window(t, desktop, start + 200ms);
    EXPECT_FALSE(t.focused);
    EXPECT_TRUE(t.known);

    desktop.windows.clear();
    runtime::track_game_window(t, desktop, start + 900ms);
    EXPECT_TRUE(t.known) << "presence is checked once a second";
    runtime::track_game_window(t, desktop, start + 1000ms);
    EXPECT_FALSE(t.known);
}

using RuntimeLoop = LoopFixture;

TEST_F(RuntimeLoop, PaceIsShortWhileAGameWindowIsKnown)
{
    start();
    EXPECT_EQ(loop->pace(), runtime::kGamePace);
    desktop.windows.clear();
    desktop.foreground = {};
    pass(1100ms);
    EXPECT_EQ(loop->pace(), runtime::kIdlePace);
    with_engine([](engine::Engine& e) { EXPECT_FALSE(e.game_detected); });
}

TEST_F(RuntimeLoop, TrackingSwitchedOffStopsOnceWithOneBroadcast)
{
    start();
    set_running(true);
    pass();
    auto revision = with_engine([](engine::Engine& e) { return e.revision; });
    std::size_t before = state_events();
    tracking_enabled = false;
    pass();
    with_engine([&](engine::Engine& e) {
        EXPECT_FALSE(e.running);
        EXPECT_EQ(e.status, "status.stopped");
        EXPECT_EQ(e.revision, revision + 1);
    });
    // The stop's own broadcast, and the one at the end of the pass for the watch restart.
    std::size_t after_stop = state_events();
    EXPECT_GE(after_stop, before + 1);
    pass();
    pass();
    EXPECT_EQ(state_events(), after_stop);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.revision; }), revision + 1);
}

TEST_F(RuntimeLoop, TrackingSwitchedOffWhileStoppedChangesNothing)
{
    start();
    std::size_t before = state_events();
    auto revision = with_engine([](engine::Engine& e) { return e.revision; });
    tracking_enabled = false;
    pass();
    pass();
    EXPECT_EQ(state_events(), before);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.revision; }), revision);
}

TEST_F(RuntimeLoop, GameLeavingTheFrontPausesAndClosingItWaits)
{
    start();
    set_running(true);
    pass();
    desktop.find(kGame)->minimized = true;
    pass(150ms);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.status; }), "status.paused");
    desktop.windows.clear();
    desktop.foreground = {};
    pass(1100ms);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.status; }), "status.waitingGame");
    EXPECT_EQ(loop->pace(), runtime::kIdlePace);
}

TEST_F(RuntimeLoop, SettingsCopyFollowsUsedFieldsAndRevisions)
{
    start();
    with_engine([](engine::Engine& e) { e.settings.mapId = "woods"; });
    pass();
    EXPECT_EQ(loop->state().settings.mapId, "woods");
    with_engine([](engine::Engine& e) { e.settings.opacity = 0.5; });
    pass();
    EXPECT_NE(loop->state().settings.opacity, 0.5) << "an unused field alone does not refresh the copy";
    with_engine([](engine::Engine& e) { ++e.revision; });
    pass();
    EXPECT_EQ(loop->state().settings.opacity, 0.5);
}
