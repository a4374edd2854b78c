#pragma once

// Hotkey texts such as "Ctrl+Shift+F8": modifier words and one key name joined by "+".
// Key names are the physical-key codes of web keyboard events ("KeyA", "Digit1", "NumpadEnter");
// codes are Windows virtual-key codes, the form stored settings and key presses are expressed in.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

class KeyState;

// The modifiers in the order of the text, the main key last; never empty.
using ParsedHotkey = std::vector<std::uint16_t>;

struct NormalizedHotkey {
    std::uint16_t main_key = 0;
    std::vector<std::uint16_t> modifiers; // ascending
    bool operator==(const NormalizedHotkey&) const = default;
};

struct HotkeyHeld {
    bool key_down = false;
    bool modifiers_match = false;
    bool operator==(const HotkeyHeld&) const = default;
};

// The virtual-key code of the key named after the last "+" of `text`, so a whole hotkey text
// answers for its main key.
std::optional<std::uint16_t> virtual_key(std::string_view text);

// The set-1 scan code of a bare key name at its US-keyboard position; nothing for names without one.
std::optional<std::uint8_t> key_scan_code(std::string_view name);

std::optional<ParsedHotkey> parse_hotkey(std::string_view text);
NormalizedHotkey normalize_hotkey(const ParsedHotkey& hotkey);

// True only when both texts parse and name the same main key with the same set of modifiers.
bool same_hotkey(std::string_view first, std::string_view second);

// Whether the main key is down now, and whether the modifier state is exactly the hotkey's now.
// The main key is looked up at its physical position through the foreground window's layout.
HotkeyHeld hotkey_held(const KeyState& keys, std::string_view text);
HotkeyHeld hotkey_held(std::string_view text);

// The text after the last "+" (the whole text when there is none).
std::string_view main_key_name(std::string_view text);

}
