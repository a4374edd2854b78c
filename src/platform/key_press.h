#pragma once

// Pressing a hotkey into the game window with synthetic keyboard input.

#include "platform/desktop.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Presses every key of the hotkey down in order and releases them in reverse, in one insertion.
// Errors: "error.key" (not a hotkey), "status.waitingGame" (target not in front),
// "status.keyHeld" (a modifier or the key is already down), "error.input" (not all edges taken).
std::expected<void, std::string> press_hotkey(
    WindowHandle target, std::string_view hotkey, Desktop& desktop = system_desktop());

// One key edge. The main key goes by its scan code where it has one, so the game sees the key at
// its physical position whatever the layout; every other key goes by its virtual-key code.
KeyInput key_input(std::uint16_t code, bool key_up, std::string_view hotkey, std::uint16_t main_key,
    std::optional<std::uint8_t> main_scan_code, const KeyState& keys = system_desktop());

}
