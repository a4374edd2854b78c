#pragma once

#include <cstdint>
#include <memory>

namespace platform {

// Virtual-key codes of the modifiers and of the keys a modifier test looks at.
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkAlt = 0x12;
inline constexpr std::uint16_t kVkLeftWindows = 0x5B;
inline constexpr std::uint16_t kVkRightWindows = 0x5C;

// The live keyboard as the hotkey functions see it, in virtual-key codes.
class KeyState {
public:
    virtual ~KeyState() = default;

    // Whether the key is down at this moment. The generic modifier codes (Shift 0x10, Ctrl 0x11,
    // Alt 0x12) answer for either side.
    virtual bool key_down(std::uint16_t virtual_key) const = 0;

    // The distinguishing virtual-key code of the key at a scan-code position in the keyboard layout
    // of the foreground window; 0 when the layout has no key there.
    virtual std::uint16_t foreground_layout_key(std::uint8_t scan_code) const = 0;

    // The same translation through the calling thread's own layout.
    virtual std::uint16_t own_layout_key(std::uint8_t scan_code) const = 0;

    // The scan code the calling thread's layout gives a virtual-key code; 0 when none.
    virtual std::uint16_t scan_code_of(std::uint16_t virtual_key) const = 0;

    // The keyboard as it is now, kept for a caller that tests many keys at one moment (a pass of
    // the hotkeys): it answers from one reading where a reading of the live keyboard is costly (a
    // round trip to the X server per key). The default answers from the live keyboard.
    virtual std::unique_ptr<KeyState> snapshot() const;
};

// The key state of this desktop; one where nothing is ever down when there is no desktop to ask.
const KeyState& system_key_state();

}
