#include "loop_fixture.h"

#include "runtime/capture.h"

#include <gtest/gtest.h>

using runtime_test::kGame;

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kVkPrintScreen = 0x2C;

class AutomaticCapture : public runtime_test::LoopFixture {
protected:
    // Starts tracking in automatic mode with the given interval, the game in front.
    void track(double interval, std::string mode = "automatic")
    {
        with_engine([&](engine::Engine& e) {
            e.settings.intervalSeconds = interval;
            e.settings.captureMode = mode;
        });
        start();
        set_running(true);
        pass();
    }

    std::size_t presses() const { return desktop.insertions.size(); }

    // Passes of `step` until `span` has gone by or tracking stopped; answers the time passed.
    std::chrono::milliseconds run_for(std::chrono::milliseconds span, std::chrono::milliseconds step = 25ms)
    {
        std::chrono::milliseconds passed { 0 };
        while (passed < span && running()) {
            pass(step);
            passed += step;
        }
        return passed;
    }

    bool running()
    {
        return with_engine([](engine::Engine& e) { return e.running; });
    }
    std::string status()
    {
        return with_engine([](engine::Engine& e) { return e.status; });
    }
};

TEST_F(AutomaticCapture, PressesEveryIntervalAndGivesUpFiveSecondsAfterAFruitlessFirstPress)
{
    track(1.0);
    auto revision = with_engine([](engine::Engine& e) { return e.revision; });
    run_for(125ms);
    EXPECT_EQ(presses(), 0u) << "the first press comes 150 ms after the start";
    run_for(25ms);
    ASSERT_EQ(presses(), 1u);
    EXPECT_EQ(status(), "status.waitingFix") << "pressed without a position yet";
    // Each insertion is the key down and up, by its scan code or key code.
    ASSERT_EQ(desktop.insertions[0].size(), 2u);
    EXPECT_EQ(desktop.insertions[0][1].flags & platform::KeyInput::kKeyUp, platform::KeyInput::kKeyUp);

    // The limit is 5 s, not 3 × 1 s: presses at 0..5 s, and the one due at 6 s stops instead.
    run_for(10s);
    EXPECT_EQ(presses(), 6u);
    EXPECT_FALSE(running());
    EXPECT_EQ(status(), "error.captureTimeout");
    with_engine([&](engine::Engine& e) { EXPECT_EQ(e.revision, revision + 1); });
    run_for(3s);
    EXPECT_EQ(presses(), 6u) << "stopped tracking presses nothing";
}

TEST_F(AutomaticCapture, ALongIntervalGivesUpAtThreeIntervals)
{
    track(10.0);
    // Passes that do not fall on the interval: presses near 0, 10 and 20 s; the one due just
    // after 30 s stops tracking.
    run_for(60s, 35ms);
    EXPECT_EQ(presses(), 3u);
    EXPECT_EQ(status(), "error.captureTimeout");
}

TEST_F(AutomaticCapture, ScreenshotsThatArriveKeepTrackingGoing)
{
    track(1.0);
    for (int second = 0; second < 8; ++second) {
        std::size_t before = presses();
        run_for(1s);
        ASSERT_GT(presses(), before) << second;
        // The game answers every press with a screenshot.
        arrive(runtime_test::shot_name(100 + second), 1'700'000'000'000 + second * 1000);
        ASSERT_TRUE(pass_until([&] { return position() && position()->x == 100 + second; })) << second;
    }
    EXPECT_TRUE(running());
    EXPECT_EQ(status(), "status.tracking");
}

TEST_F(AutomaticCapture, LeavingTheFrontStartsTheMeasurementAgain)
{
    track(1.0);
    // Presses at 0.15 .. 4.15 s; left alone, the one due at 6.15 s would stop tracking.
    run_for(5100ms);
    EXPECT_EQ(presses(), 5u);
    desktop.foreground = {};
    run_for(500ms);
    desktop.foreground = kGame;
    // The first press after the game came back starts the measurement anew.
    run_for(5s);
    EXPECT_TRUE(running());
    run_for(2s);
    EXPECT_FALSE(running());
}

TEST_F(AutomaticCapture, ManualModeNeverPresses)
{
    track(1.0, "manual");
    run_for(20s);
    EXPECT_EQ(presses(), 0u);
    EXPECT_TRUE(running());
}

TEST_F(AutomaticCapture, AHeldKeyIsReportedAndTriedAgainAfterTheInterval)
{
    track(1.0);
    desktop.keys.down.insert(kVkPrintScreen);
    run_for(200ms);
    EXPECT_EQ(presses(), 0u);
    EXPECT_EQ(status(), "status.keyHeld");
    desktop.keys.down.clear();
    run_for(900ms);
    EXPECT_EQ(presses(), 0u) << "the next try waits for the interval";
    run_for(150ms);
    EXPECT_EQ(presses(), 1u);
    // A failed press starts no measurement: the time-out counts from the first good press.
    run_for(5800ms);
    EXPECT_TRUE(running());
}

TEST_F(AutomaticCapture, ABusyLootModuleHoldsCaptureOffUntilItIsDone)
{
    bool busy = true;
    loot.busy = [&] { return busy; };
    track(1.0);
    run_for(10s);
    EXPECT_EQ(presses(), 0u);
    EXPECT_TRUE(running());
    busy = false;
    run_for(975ms);
    EXPECT_EQ(presses(), 0u);
    run_for(50ms);
    EXPECT_EQ(presses(), 1u) << "the next press follows within about a second";
}

TEST_F(AutomaticCapture, TheTacticalMapAndAPauseHoldCaptureOff)
{
    track(1.0);
    with_engine([](engine::Engine& e) { e.tactical_open = true; });
    run_for(3s);
    EXPECT_EQ(presses(), 0u);
    with_engine([](engine::Engine& e) {
        e.tactical_open = false;
        e.capture_paused = true;
    });
    run_for(3s);
    EXPECT_EQ(presses(), 0u);
    EXPECT_TRUE(running());
}

TEST(CapturePauseCheck, PassesInAutomaticModeAndLeavesTheEngineAsItWas)
{
    engine::Engine initial;
    initial.status = "status.stopped";
    initial.capture_count = 4;
    initial.revision = 9;
    auto shared = engine::share(initial);
    EXPECT_TRUE(runtime::capture_pause_check(shared).has_value());
    auto after = shared->lock_taking_over();
    EXPECT_FALSE(after->running);
    EXPECT_FALSE(after->capture_paused);
    EXPECT_FALSE(after->resume_pending);
    EXPECT_EQ(after->status, "status.stopped");
    EXPECT_EQ(after->capture_count, 4u);
    EXPECT_EQ(after->revision, 9u);
}

TEST(CapturePauseCheck, FailsInManualModeAndWithAPoisonedLock)
{
    engine::Engine initial;
    initial.settings.captureMode = "manual";
    auto shared = engine::share(initial);
    auto failed = runtime::capture_pause_check(shared);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Capture pause roundtrip failed");

    try {
        auto locked = shared->lock();
        throw 1;
    } catch (int) {
    }
    auto poisoned = runtime::capture_pause_check(shared);
    ASSERT_FALSE(poisoned.has_value());
    EXPECT_EQ(poisoned.error(), "Pause test state unavailable");
}

}
