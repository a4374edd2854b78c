#include "platform/hotkey.h"

#include "platform/key_state.h"

#include <algorithm>
#include <array>
#include <utility>

namespace platform {

namespace {

    struct NamedKey {
        std::string_view name;
        std::uint16_t code;
    };

    constexpr std::array kNamedKeys {
        NamedKey { "Backspace", 0x08 },
        NamedKey { "Tab", 0x09 },
        NamedKey { "Enter", 0x0D },
        NamedKey { "NumpadEnter", 0x0D },
        NamedKey { "Pause", 0x13 },
        NamedKey { "CapsLock", 0x14 },
        NamedKey { "Space", 0x20 },
        NamedKey { "PageUp", 0x21 },
        NamedKey { "PageDown", 0x22 },
        NamedKey { "End", 0x23 },
        NamedKey { "Home", 0x24 },
        NamedKey { "ArrowLeft", 0x25 },
        NamedKey { "ArrowUp", 0x26 },
        NamedKey { "ArrowRight", 0x27 },
        NamedKey { "ArrowDown", 0x28 },
        NamedKey { "PrintScreen", 0x2C },
        NamedKey { "Insert", 0x2D },
        NamedKey { "Delete", 0x2E },
        NamedKey { "NumpadMultiply", 0x6A },
        NamedKey { "NumpadAdd", 0x6B },
        NamedKey { "NumpadSubtract", 0x6D },
        NamedKey { "NumpadDecimal", 0x6E },
        NamedKey { "NumpadDivide", 0x6F },
        NamedKey { "NumLock", 0x90 },
        NamedKey { "ScrollLock", 0x91 },
        NamedKey { "Semicolon", 0xBA },
        NamedKey { "Equal", 0xBB },
        NamedKey { "Comma", 0xBC },
        NamedKey { "Minus", 0xBD },
        NamedKey { "Period", 0xBE },
        NamedKey { "Slash", 0xBF },
        NamedKey { "Backquote", 0xC0 },
        NamedKey { "BracketLeft", 0xDB },
        NamedKey { "Backslash", 0xDC },
        NamedKey { "BracketRight", 0xDD },
        NamedKey { "Quote", 0xDE },
        // The key between left Shift and Z shares the backslash code rather than having its own.
        NamedKey { "IntlBackslash", 0xDC },
    };

    struct ScannedKey {
        std::string_view name;
        std::uint8_t scan_code;
    };

    constexpr std::array kScannedKeys {
        ScannedKey { "Minus", 0x0C },
        ScannedKey { "Equal", 0x0D },
        ScannedKey { "BracketLeft", 0x1A },
        ScannedKey { "BracketRight", 0x1B },
        ScannedKey { "Semicolon", 0x27 },
        ScannedKey { "Quote", 0x28 },
        ScannedKey { "Backquote", 0x29 },
        ScannedKey { "Backslash", 0x2B },
        ScannedKey { "Comma", 0x33 },
        ScannedKey { "Period", 0x34 },
        ScannedKey { "Slash", 0x35 },
        ScannedKey { "IntlBackslash", 0x56 },
    };

    // Scan codes of the letters A to Z at their US-keyboard positions.
    constexpr std::array<std::uint8_t, 26> kLetterScanCodes {
        0x1E,
        0x30,
        0x2E,
        0x20,
        0x12,
        0x21,
        0x22,
        0x23,
        0x17,
        0x24,
        0x25,
        0x26,
        0x32,
        0x31,
        0x18,
        0x19,
        0x10,
        0x13,
        0x1F,
        0x14,
        0x16,
        0x2F,
        0x11,
        0x2D,
        0x15,
        0x2C,
    };

    // Scan codes of Numpad0 to Numpad9.
    constexpr std::array<std::uint8_t, 10> kNumpadScanCodes {
        0x52,
        0x4F,
        0x50,
        0x51,
        0x4B,
        0x4C,
        0x4D,
        0x47,
        0x48,
        0x49,
    };

    // The one character after `prefix` when `name` is exactly prefix plus a character in [first, last].
    std::optional<char> single_after(std::string_view name, std::string_view prefix, char first, char last)
    {
        if (name.size() != prefix.size() + 1 || !name.starts_with(prefix))
            return std::nullopt;
        char c = name.back();
        if (c < first || c > last)
            return std::nullopt;
        return c;
    }

    // "F" and a decimal number 1 to 24; leading zeros are allowed, anything but digits is not.
    std::optional<std::uint16_t> function_key(std::string_view name)
    {
        if (name.size() < 2 || name.front() != 'F')
            return std::nullopt;
        std::uint32_t value = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 0xFFFF)
                return std::nullopt;
        }
        if (value < 1 || value > 24)
            return std::nullopt;
        return static_cast<std::uint16_t>(0x6F + value);
    }

    std::optional<std::uint16_t> modifier_code(std::string_view word)
    {
        if (word == "Ctrl")
            return kVkControl;
        if (word == "Shift")
            return kVkShift;
        if (word == "Alt")
            return kVkAlt;
        return std::nullopt;
    }

    bool lists(const ParsedHotkey& hotkey, std::uint16_t modifier)
    {
        return std::find(hotkey.begin(), hotkey.end() - 1, modifier) != hotkey.end() - 1;
    }

}

std::string_view main_key_name(std::string_view text)
{
    auto plus = text.rfind('+');
    return plus == std::string_view::npos ? text : text.substr(plus + 1);
}

std::optional<std::uint16_t> virtual_key(std::string_view text)
{
    auto name = main_key_name(text);
    if (auto letter = single_after(name, "Key", 'A', 'Z'))
        return static_cast<std::uint16_t>(*letter);
    if (auto digit = single_after(name, "Digit", '0', '9'))
        return static_cast<std::uint16_t>(*digit);
    if (auto digit = single_after(name, "Numpad", '0', '9'))
        return static_cast<std::uint16_t>(0x60 + (*digit - '0'));
    if (auto code = function_key(name))
        return code;
    for (const auto& key : kNamedKeys) {
        if (key.name == name)
            return key.code;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> key_scan_code(std::string_view name)
{
    if (auto letter = single_after(name, "Key", 'A', 'Z'))
        return kLetterScanCodes[static_cast<std::size_t>(*letter - 'A')];
    if (auto digit = single_after(name, "Digit", '0', '9'))
        return static_cast<std::uint8_t>(*digit == '0' ? 0x0B : 0x01 + (*digit - '0'));
    if (auto digit = single_after(name, "Numpad", '0', '9'))
        return kNumpadScanCodes[static_cast<std::size_t>(*digit - '0')];
    for (const auto& key : kScannedKeys) {
        if (key.name == name)
            return key.scan_code;
    }
    return std::nullopt;
}

std::optional<ParsedHotkey> parse_hotkey(std::string_view text)
{
    ParsedHotkey codes;
    std::size_t start = 0;
    for (;;) {
        auto plus = text.find('+', start);
        if (plus == std::string_view::npos)
            break;
        auto code = modifier_code(text.substr(start, plus - start));
        if (!code || std::find(codes.begin(), codes.end(), *code) != codes.end())
            return std::nullopt;
        codes.push_back(*code);
        start = plus + 1;
    }
    auto main_key = virtual_key(text.substr(start));
    if (!main_key)
        return std::nullopt;
    codes.push_back(*main_key);
    return codes;
}

NormalizedHotkey normalize_hotkey(const ParsedHotkey& hotkey)
{
    if (hotkey.empty())
        return {};
    NormalizedHotkey normalized { hotkey.back(), { hotkey.begin(), hotkey.end() - 1 } };
    std::sort(normalized.modifiers.begin(), normalized.modifiers.end());
    return normalized;
}

bool same_hotkey(std::string_view first, std::string_view second)
{
    auto a = parse_hotkey(first);
    auto b = parse_hotkey(second);
    return a && b && normalize_hotkey(*a) == normalize_hotkey(*b);
}

HotkeyHeld hotkey_held(const KeyState& keys, std::string_view text)
{
    auto hotkey = parse_hotkey(text);
    if (!hotkey)
        return {};

    auto main_key = hotkey->back();
    if (auto scan_code = key_scan_code(main_key_name(text))) {
        if (auto translated = keys.foreground_layout_key(*scan_code))
            main_key = translated;
    }

    HotkeyHeld held;
    held.key_down = keys.key_down(main_key);
    held.modifiers_match = keys.key_down(kVkShift) == lists(*hotkey, kVkShift)
        && keys.key_down(kVkControl) == lists(*hotkey, kVkControl)
        && keys.key_down(kVkAlt) == lists(*hotkey, kVkAlt) && !keys.key_down(kVkLeftWindows)
        && !keys.key_down(kVkRightWindows);
    return held;
}

HotkeyHeld hotkey_held(std::string_view text) { return hotkey_held(system_key_state(), text); }

}
