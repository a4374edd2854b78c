#include "platform/fake_desktop.h"
#include "platform/key_press.h"

#include "platform/handles.h"

#include <gtest/gtest.h>

using platform::FakeDesktop;
using platform::KeyInput;
using platform::WindowHandle;

namespace {

using platform_test::kGame;
constexpr std::uint32_t kUp = KeyInput::kKeyUp;
constexpr std::uint32_t kScan = KeyInput::kScanCode;
constexpr std::uint32_t kExtended = KeyInput::kExtendedKey;

FakeDesktop game_in_front()
{
    FakeDesktop desktop;
    desktop.add({ .handle = kGame, .image_name = "EscapeFromTarkov.exe" });
    desktop.foreground = kGame;
    desktop.keys.scan_codes = { { 0x11, 0x1D }, { 0x10, 0x2A }, { 0x12, 0x38 }, { 0x7B, 0x58 },
        { 0x0D, 0x1C }, { 0x24, 0x47 }, { 0x2C, 0x37 } };
    return desktop;
}

std::vector<KeyInput> press(std::string_view hotkey)
{
    auto desktop = game_in_front();
    EXPECT_TRUE(platform::press_hotkey(kGame, hotkey, desktop)) << hotkey;
    EXPECT_EQ(desktop.insertions.size(), 1u) << hotkey;
    return desktop.insertions.empty() ? std::vector<KeyInput> {} : desktop.insertions.front();
}

}

TEST(PressHotkey, SendsEveryEdgeInOneInsertion)
{
    EXPECT_EQ(press("F12"), (std::vector<KeyInput> { { 0x7B, 0x58, 0 }, { 0x7B, 0x58, kUp } }));
    EXPECT_EQ(press("Ctrl+Shift+KeyP"),
        (std::vector<KeyInput> { { 0x11, 0x1D, 0 }, { 0x10, 0x2A, 0 }, { 0, 0x19, kScan },
            { 0, 0x19, kScan | kUp }, { 0x10, 0x2A, kUp }, { 0x11, 0x1D, kUp } }));
    EXPECT_EQ(press("NumpadEnter"),
        (std::vector<KeyInput> { { 0x0D, 0x1C, kExtended }, { 0x0D, 0x1C, kExtended | kUp } }));
    EXPECT_EQ(press("Enter"), (std::vector<KeyInput> { { 0x0D, 0x1C, 0 }, { 0x0D, 0x1C, kUp } }));
    EXPECT_EQ(press("Home"),
        (std::vector<KeyInput> { { 0x24, 0x47, kExtended }, { 0x24, 0x47, kExtended | kUp } }));
    EXPECT_EQ(press("Alt+PrintScreen"),
        (std::vector<KeyInput> { { 0x12, 0x38, 0 }, { 0x2C, 0x37, kExtended },
            { 0x2C, 0x37, kExtended | kUp }, { 0x12, 0x38, kUp } }));
}

TEST(KeyInput, MarksExactlyTheExtendedKeys)
{
    FakeDesktop desktop;
    for (std::uint16_t code = 0; code < 0x100; ++code) {
        bool extended = (code >= 0x21 && code <= 0x28) || code == 0x2C || code == 0x2D || code == 0x2E
            || code == 0x6F || code == 0x90;
        auto input = platform::key_input(code, false, "F1", 0x70, std::nullopt, desktop);
        EXPECT_EQ(input.flags, extended ? kExtended : 0u) << code;
    }
    // Enter is extended only as the last word of the text.
    EXPECT_EQ(platform::key_input(0x0D, true, "Ctrl+NumpadEnter", 0x0D, std::nullopt, desktop).flags,
        kExtended | kUp);
    EXPECT_EQ(platform::key_input(0x0D, true, "NumpadEnter+", 0x0D, std::nullopt, desktop).flags, kUp);
}

TEST(PressHotkey, RefusesBeforeSendingAnything)
{
    struct Case {
        std::string_view name;
        std::string_view hotkey;
        bool game_in_front;
        std::set<std::uint16_t> down;
        std::string_view error;
    };
    const Case cases[] = {
        { "not a hotkey, game in front", "Ctrl+Escape", true, {}, "error.key" },
        { "not a hotkey, game behind", "ctrl+KeyA", false, {}, "error.key" },
        { "game behind, before any key state", "F8", false, { 0x10 }, "status.waitingGame" },
        { "Shift held for a hotkey without Shift", "F8", true, { 0x10 }, "status.keyHeld" },
        { "right Ctrl held", "Ctrl+F8", true, { 0xA3 }, "status.keyHeld" },
        { "Alt held", "F8", true, { 0x12 }, "status.keyHeld" },
        { "left Windows key held", "F8", true, { 0x5B }, "status.keyHeld" },
        { "right Windows key held", "F8", true, { 0x5C }, "status.keyHeld" },
        { "the key itself held", "PrintScreen", true, { 0x2C }, "status.keyHeld" },
    };
    for (const auto& c : cases) {
        auto desktop = game_in_front();
        if (!c.game_in_front)
            desktop.foreground = WindowHandle { 0x99 };
        desktop.keys.down = c.down;
        auto result = platform::press_hotkey(kGame, c.hotkey, desktop);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_TRUE(desktop.insertions.empty()) << c.name;
    }
}

TEST(PressHotkey, TestsTheHeldMainKeyThroughTheOwnLayout)
{
    auto desktop = game_in_front();
    // The key at the US Q position carries A in this layout; it is the one held.
    desktop.keys.own_layout = { { 0x10, 0x41 } };
    desktop.keys.foreground_layout = { { 0x10, 0x51 } };
    desktop.keys.down = { 0x41 };
    EXPECT_EQ(platform::press_hotkey(kGame, "KeyQ", desktop).error(), "status.keyHeld");
    desktop.keys.down = { 0x51 };
    EXPECT_TRUE(platform::press_hotkey(kGame, "KeyQ", desktop));
}

TEST(PressHotkey, ReleasesEveryKeyWhenTheInsertionFallsShort)
{
    auto desktop = game_in_front();
    desktop.insert_limit = 2;
    auto result = platform::press_hotkey(kGame, "Ctrl+Shift+KeyP", desktop);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error.input");
    ASSERT_EQ(desktop.insertions.size(), 2u);
    EXPECT_EQ(desktop.insertions[1],
        (std::vector<KeyInput> { { 0, 0x19, kScan | kUp }, { 0x10, 0x2A, kUp }, { 0x11, 0x1D, kUp } }));
}
