#include "loop_fixture.h"

#include <gtest/gtest.h>

using runtime_test::kGame;

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kVkF8 = 0x77;
constexpr std::uint16_t kVkF9 = 0x78;
constexpr std::uint16_t kVkF10 = 0x79;
constexpr std::uint16_t kVkM = 0x4D;
constexpr platform::WindowHandle kOther { 0x20 };

class Hotkeys : public runtime_test::LoopFixture {
protected:
    Hotkeys()
    {
        desktop.add(
            { .handle = kOther, .image_name = "editor", .client = platform::GameRect { 0, 0, 300, 200 } });
    }

    void tap(std::uint16_t key, std::initializer_list<std::uint16_t> modifiers = {})
    {
        for (auto modifier : modifiers)
            desktop.keys.down.insert(modifier);
        desktop.keys.down.insert(key);
        pass();
        desktop.keys.down.clear();
        pass();
    }

    bool paused()
    {
        return with_engine([](engine::Engine& e) { return e.capture_paused; });
    }
    std::string status()
    {
        return with_engine([](engine::Engine& e) { return e.status; });
    }
    bool map_open()
    {
        return with_engine([](engine::Engine& e) { return e.tactical_open; });
    }
    std::size_t events_named(std::string_view name)
    {
        std::size_t count = 0;
        for (const auto& event : sink.events())
            count += event.name == name;
        return count;
    }
};

TEST_F(Hotkeys, ThePauseKeyTogglesOncePerPressWhileTrackingRunsInTheGame)
{
    start();
    set_running(true);
    pass();
    tap(kVkF9);
    EXPECT_TRUE(paused());
    EXPECT_EQ(status(), "status.capturePaused");

    // Held for many passes: one toggle.
    desktop.keys.down.insert(kVkF9);
    pass();
    EXPECT_FALSE(paused());
    EXPECT_EQ(status(), "status.resumingCapture");
    with_engine([](engine::Engine& e) { EXPECT_TRUE(e.resume_pending); });
    for (int i = 0; i < 20; ++i) {
        pass();
        ASSERT_FALSE(paused()) << "toggled again while held, pass " << i;
    }
    desktop.keys.down.clear();
    pass();
    EXPECT_FALSE(paused());
}

// Each key asked of a live keyboard is a round trip to the X server: a pass reads the keyboard once
// for the M, pause and loot keys and their modifiers, pressed or not.
TEST_F(Hotkeys, APassReadsTheKeyboardOnce)
{
    start();
    set_running(true);
    with_engine([](engine::Engine& e) { e.settings.lootKey = "Ctrl+F10"; });
    for (auto held : { std::set<std::uint16_t> {}, std::set<std::uint16_t> { kVkM },
             std::set<std::uint16_t> { kVkF9, 0xA0 }, std::set<std::uint16_t> { kVkF10, 0xA2 } }) {
        desktop.keys.down = held;
        for (int i = 0; i < 5; ++i) {
            desktop.keys.readings = 0;
            pass();
            ASSERT_EQ(desktop.keys.readings, 1u) << "pass " << i << " with " << held.size() << " keys held";
        }
    }
    EXPECT_TRUE(map_open());
}

TEST_F(Hotkeys, ThePauseKeyDoesNothingWhenItsConditionsDoNotHold)
{
    struct Case {
        const char* why;
        std::initializer_list<std::uint16_t> modifiers;
        bool running = true;
        bool map = false;
        platform::WindowHandle front = kGame;
    };
    const Case cases[] = {
        { "Shift held", { platform::kVkShift } },
        { "left Win held", { platform::kVkLeftWindows } },
        { "right Win held", { platform::kVkRightWindows } },
        { "tracking stopped", {}, false },
        { "tactical map open", {}, true, true },
        { "another window in front", {}, true, false, kOther },
    };
    start();
    for (const auto& c : cases) {
        set_running(c.running);
        with_engine([&](engine::Engine& e) { e.tactical_open = c.map; });
        desktop.foreground = c.front;
        pass(200ms);
        tap(kVkF9, c.modifiers);
        EXPECT_FALSE(paused()) << c.why;
    }
}

TEST_F(Hotkeys, AChangedPauseKeyActsOnlyAfterItIsPressedAgain)
{
    start();
    set_running(true);
    pass();
    pass();
    desktop.keys.down.insert(kVkF10);
    with_engine([](engine::Engine& e) { e.settings.pauseKey = "F10"; });
    pass();
    pass();
    EXPECT_FALSE(paused()) << "held while the setting changed";
    desktop.keys.down.clear();
    pass();
    tap(kVkF10);
    EXPECT_TRUE(paused());
}

TEST_F(Hotkeys, TheLootKeyStartsAReviewOnReleaseAfterAPressInTheGame)
{
    int reviews = 0;
    loot.request_capture = [&] { ++reviews; };
    with_engine([](engine::Engine& e) { e.settings.lootKey = "F8"; });
    start();
    desktop.keys.down.insert(kVkF8);
    pass();
    EXPECT_EQ(reviews, 0) << "nothing on the way down";
    desktop.keys.down.clear();
    pass();
    EXPECT_EQ(reviews, 1);

    // Released after switching to another window: no review.
    desktop.keys.down.insert(kVkF8);
    pass();
    desktop.foreground = kOther;
    desktop.keys.down.clear();
    pass();
    // Opening the map while it is held disarms it.
    desktop.foreground = kGame;
    pass(200ms);
    desktop.keys.down.insert(kVkF8);
    pass();
    with_engine([](engine::Engine& e) { e.tactical_open = true; });
    pass();
    with_engine([](engine::Engine& e) { e.tactical_open = false; });
    desktop.keys.down.clear();
    pass();
    // Pressed with Ctrl: not armed.
    tap(kVkF8, { platform::kVkControl });
    EXPECT_EQ(reviews, 1);
}

TEST_F(Hotkeys, TheLootKeyReportsAFailedStartAndStaysOffWhenEmptyOrSwitchedOff)
{
    start();
    tap(kVkF8);
    EXPECT_EQ(events_named("loot-error") + events_named("loot-state"), 0u) << "an empty key is off";

    // Without a loot module the review cannot be queued.
    with_engine([](engine::Engine& e) { e.settings.lootKey = "F8"; });
    pass();
    tap(kVkF8);
    ASSERT_EQ(events_named("loot-error"), 1u);
    EXPECT_EQ(sink.events().back().payload, R"("loot.failed")");

    // Switched off: the key is not read, and a waiting review is dropped without an event.
    int cancelled = 0;
    bool busy = true;
    loot.busy = [&] { return busy; };
    loot.cancel_pending = [&] { ++cancelled; };
    switched_off.insert("raidLoot");
    start();
    tap(kVkF8);
    EXPECT_GE(cancelled, 1);
    EXPECT_EQ(events_named("loot-error"), 1u);
}

TEST_F(Hotkeys, MOpensTheMapOverTheGameOncePerPressWithoutModifiers)
{
    start();
    tap(kVkM, { platform::kVkShift });
    EXPECT_FALSE(map_open()) << "Shift held";
    desktop.foreground = kOther;
    pass(200ms);
    tap(kVkM);
    EXPECT_FALSE(map_open()) << "another window in front";
    desktop.find(kGame)->minimized = true;
    desktop.foreground = kGame;
    pass(200ms);
    tap(kVkM);
    EXPECT_FALSE(map_open()) << "game minimised";
    desktop.find(kGame)->minimized = false;
    pass(200ms);

    desktop.keys.down.insert(kVkM);
    pass();
    EXPECT_TRUE(map_open());
    with_engine([](engine::Engine& e) {
        EXPECT_EQ(e.tactical_window, kGame);
        EXPECT_EQ(e.tactical_area, (platform::GameRect { 0, 0, 800, 600 }));
        e.tactical_open = false;
    });
    for (int i = 0; i < 10; ++i)
        pass();
    EXPECT_FALSE(map_open()) << "held down: one opening only";
    desktop.keys.down.clear();
    pass();
    tap(kVkM);
    EXPECT_TRUE(map_open());
}

TEST_F(Hotkeys, MIsRefusedWhileTheMapsPageIsOff)
{
    maps_enabled = false;
    start();
    tap(kVkM);
    EXPECT_FALSE(map_open());
}

TEST_F(Hotkeys, TheSelfTestReadsNoKey)
{
    start(true);
    set_running(true);
    pass();
    tap(kVkF9);
    tap(kVkM);
    EXPECT_FALSE(paused());
    EXPECT_FALSE(map_open());
}

}
