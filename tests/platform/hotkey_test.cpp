#include "platform/fake_key_state.h"
#include "platform/hotkey.h"

#include <gtest/gtest.h>

#include <string>

using platform::FakeKeyState;
using platform::HotkeyHeld;
using platform::ParsedHotkey;

TEST(ParseHotkey, AcceptsModifiersInTextOrderWithTheMainKeyLast)
{
    struct Case {
        std::string_view text;
        ParsedHotkey codes;
    };
    const Case cases[] = {
        { "Ctrl+Shift+F8", { 0x11, 0x10, 0x77 } },
        { "Shift+Ctrl+F8", { 0x10, 0x11, 0x77 } },
        { "Alt+Shift+Ctrl+KeyA", { 0x12, 0x10, 0x11, 0x41 } },
        { "PrintScreen", { 0x2C } },
        { "CapsLock", { 0x14 } },
        { "KeyM", { 0x4D } },
        { "KeyZ", { 0x5A } },
        { "Digit0", { 0x30 } },
        { "Digit9", { 0x39 } },
        { "Numpad0", { 0x60 } },
        { "Numpad9", { 0x69 } },
        { "Ctrl+NumpadEnter", { 0x11, 0x0D } },
        { "Enter", { 0x0D } },
        { "F1", { 0x70 } },
        { "F24", { 0x87 } },
        { "F08", { 0x77 } },
        { "F0000000000000000000024", { 0x87 } },
        { "Backspace", { 0x08 } },
        { "Tab", { 0x09 } },
        { "Pause", { 0x13 } },
        { "Space", { 0x20 } },
        { "Home", { 0x24 } },
        { "ArrowDown", { 0x28 } },
        { "Delete", { 0x2E } },
        { "NumpadMultiply", { 0x6A } },
        { "NumpadSubtract", { 0x6D } },
        { "NumpadDivide", { 0x6F } },
        { "ScrollLock", { 0x91 } },
        { "Semicolon", { 0xBA } },
        { "Backquote", { 0xC0 } },
        { "BracketLeft", { 0xDB } },
        { "Quote", { 0xDE } },
        { "IntlBackslash", { 0xDC } },
    };
    for (const auto& c : cases) {
        auto parsed = platform::parse_hotkey(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.codes) << c.text;
    }
}

TEST(ParseHotkey, RefusesEveryMalformedText)
{
    std::string_view const cases[] = {
        "", // empty text: one empty part
        "Ctrl+", // empty main key
        "+KeyA", // empty modifier
        "Ctrl++KeyA", // two separators in a row
        "Ctrl+Ctrl+KeyA", // modifier twice
        "Shift+Ctrl+Shift+KeyA", // modifier twice, apart
        "ctrl+KeyA", // modifier words are case-sensitive
        "CTRL+KeyA",
        "Win+KeyA", // not a modifier word
        "CapsLock+KeyA", // a key name is no modifier
        "Ctrl + KeyA", // spaces
        " KeyA",
        "KeyA ",
        "Ctrl-KeyA", // other separator
        "Ctrl+Shift", // a modifier word is never a main key
        "Shift",
        "Keya", // lower-case names
        "keyA",
        "printscreen",
        "f8",
        "enter",
        "Key", // no letter
        "KeyAB",
        "Key1",
        "Digit",
        "Digit10",
        "Numpad",
        "NumpadA",
        "F", // function keys out of range or not decimal
        "F0",
        "F00",
        "F25",
        "F-1",
        "F+8",
        "F 8",
        "F8a",
        "F0x8",
        "F65544", // wraps to 8 in 16 bits
        "F99999999999999999999",
        "Escape", // keys the table leaves out
        "ShiftLeft",
        "ControlLeft",
        "MetaLeft",
        "ContextMenu",
        "MediaPlayPause",
        "NumpadEqual",
    };
    for (auto text : cases)
        EXPECT_FALSE(platform::parse_hotkey(text)) << '"' << text << '"';
}

TEST(VirtualKey, AnswersForTheNameAfterTheLastPlus)
{
    EXPECT_EQ(platform::virtual_key("Ctrl+Shift+F8"), 0x77);
    EXPECT_EQ(platform::virtual_key("Nonsense+KeyQ"), 0x51);
    EXPECT_EQ(platform::virtual_key("PrintScreen"), 0x2C);
    EXPECT_FALSE(platform::virtual_key("KeyQ+"));
    EXPECT_FALSE(platform::virtual_key("Escape"));
}

TEST(KeyScanCode, GivesUsKeyboardPositionsAndNothingForOtherNames)
{
    struct Case {
        std::string_view name;
        std::optional<std::uint8_t> scan_code;
    };
    const Case cases[] = {
        { "KeyA", 0x1E },
        { "KeyM", 0x32 },
        { "KeyP", 0x19 },
        { "KeyQ", 0x10 },
        { "KeyZ", 0x2C },
        { "Digit1", 0x02 },
        { "Digit9", 0x0A },
        { "Digit0", 0x0B },
        { "Numpad0", 0x52 },
        { "Numpad1", 0x4F },
        { "Numpad7", 0x47 },
        { "Numpad9", 0x49 },
        { "Minus", 0x0C },
        { "Equal", 0x0D },
        { "BracketLeft", 0x1A },
        { "BracketRight", 0x1B },
        { "Semicolon", 0x27 },
        { "Quote", 0x28 },
        { "Backquote", 0x29 },
        { "Backslash", 0x2B },
        { "Comma", 0x33 },
        { "Period", 0x34 },
        { "Slash", 0x35 },
        { "IntlBackslash", 0x56 },
        { "F8", std::nullopt },
        { "PrintScreen", std::nullopt },
        { "Enter", std::nullopt },
        { "Space", std::nullopt },
        { "NumpadAdd", std::nullopt },
        { "Keya", std::nullopt },
        // A bare name only: callers cut the text after the last "+" themselves.
        { "Ctrl+KeyA", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::key_scan_code(c.name), c.scan_code) << c.name;
}

TEST(NormalizeHotkey, SortsTheModifiersAndKeepsTheMainKeyApart)
{
    auto normalized = platform::normalize_hotkey({ 0x12, 0x10, 0x11, 0x41 });
    EXPECT_EQ(normalized.main_key, 0x41);
    EXPECT_EQ(normalized.modifiers, (std::vector<std::uint16_t> { 0x10, 0x11, 0x12 }));
    EXPECT_EQ(platform::normalize_hotkey({ 0x2C }), (platform::NormalizedHotkey { 0x2C, {} }));
}

TEST(SameHotkey, IgnoresModifierOrderOnly)
{
    struct Case {
        std::string_view first;
        std::string_view second;
        bool same;
    };
    const Case cases[] = {
        { "Shift+Ctrl+KeyA", "Ctrl+Shift+KeyA", true },
        { "Shift+Ctrl+F9", "Ctrl+Shift+F9", true },
        { "Alt+Shift+Ctrl+F9", "Ctrl+Alt+Shift+F9", true },
        { "Ctrl+F8", "Ctrl+F08", true },
        { "Enter", "NumpadEnter", true }, // one code for both
        { "Backslash", "IntlBackslash", true },
        { "PrintScreen", "PrintScreen", true },
        { "Ctrl+KeyA", "Ctrl+Shift+KeyA", false },
        { "Ctrl+KeyA", "Alt+KeyA", false },
        { "Ctrl+KeyA", "Ctrl+KeyB", false },
        { "KeyA", "Ctrl+KeyA", false },
        // A text that does not parse is never the same as anything, not even itself.
        { "Ctrl+Ctrl+KeyA", "Ctrl+Ctrl+KeyA", false },
        { "Escape", "Escape", false },
        { "", "", false },
        { "Ctrl+KeyA", "ctrl+KeyA", false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::same_hotkey(c.first, c.second), c.same) << c.first << " vs " << c.second;
        EXPECT_EQ(platform::same_hotkey(c.second, c.first), c.same) << c.second << " vs " << c.first;
    }
}

TEST(HotkeyHeld, ReportsTheMainKeyAndAnExactModifierState)
{
    struct Case {
        std::string_view name;
        std::string_view hotkey;
        std::set<std::uint16_t> down;
        HotkeyHeld held;
    };
    const Case cases[] = {
        { "nothing held", "Ctrl+KeyA", {}, { false, false } },
        { "exactly the hotkey", "Ctrl+KeyA", { 0x11, 0x41 }, { true, true } },
        { "modifiers alone", "Ctrl+Shift+F8", { 0x11, 0x10 }, { false, true } },
        { "left and right codes count", "Ctrl+Shift+F8", { 0xA3, 0xA0, 0x77 }, { true, true } },
        { "extra Shift", "Ctrl+KeyA", { 0x11, 0x10, 0x41 }, { true, false } },
        { "missing Ctrl", "Ctrl+KeyA", { 0x41 }, { true, false } },
        { "extra Alt", "PrintScreen", { 0x12, 0x2C }, { true, false } },
        { "left Windows key", "PrintScreen", { 0x5B, 0x2C }, { true, false } },
        { "right Windows key", "Alt+F9", { 0x12, 0x5C, 0x78 }, { true, false } },
        { "no modifiers, none held", "F12", {}, { false, true } },
        { "text that does not parse", "Ctrl+Escape", { 0x11 }, { false, false } },
    };
    for (const auto& c : cases) {
        FakeKeyState keys;
        keys.down = c.down;
        EXPECT_EQ(platform::hotkey_held(keys, c.hotkey), c.held) << c.name;
    }
}

TEST(HotkeyHeld, FollowsTheKeyAtTheUsPositionInTheForegroundLayout)
{
    FakeKeyState keys;
    // A French layout labels the key at the US Q position "A" and the one at the US A position "Q".
    keys.foreground_layout = { { 0x10, 0x41 }, { 0x1E, 0x51 } };
    keys.down = { 0x41 };
    EXPECT_TRUE(platform::hotkey_held(keys, "KeyQ").key_down);
    EXPECT_FALSE(platform::hotkey_held(keys, "KeyA").key_down);

    // Only the foreground window's layout is asked here.
    FakeKeyState own_only;
    own_only.own_layout = { { 0x10, 0x41 } };
    own_only.down = { 0x41 };
    EXPECT_FALSE(platform::hotkey_held(own_only, "KeyQ").key_down);
}

TEST(HotkeyHeld, UsesTheParsedCodeWhereTheLayoutHasNoKeyOrTheNameNoScanCode)
{
    FakeKeyState keys;
    keys.foreground_layout = { { 0x10, 0 } };
    keys.down = { 0x51, 0x77 };
    EXPECT_TRUE(platform::hotkey_held(keys, "KeyQ").key_down);
    EXPECT_TRUE(platform::hotkey_held(keys, "F8").key_down);
}
