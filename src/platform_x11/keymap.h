#pragma once

// Internal to the X11 back end: virtual-key codes of the keys of the current XKB layout, and the
// X error trap the back end's requests run under.

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace platform_x11 {

// X keycodes of the evdev driver are the PC scan codes (set 1, without prefix) plus 8.
inline constexpr int kScanCodeOffset = 8;

// The keycode of a set-1 scan code; extended codes are those sent with the 0xE0 prefix.
int keycode_of_scan_code(std::uint16_t scan_code, bool extended);

// The virtual-key code of each keycode in the active group of the current layout. Rebuilt when
// the server reports a new keymap or another group.
class Keymap {
public:
    // Selects the keyboard notifications it needs on `display`.
    explicit Keymap(Display* display);
    ~Keymap();
    Keymap(Keymap const&) = delete;
    Keymap& operator=(Keymap const&) = delete;

    // Brings the table up to date: one round trip for the keyboard state, then the queued
    // keyboard notifications. The caller must own the display.
    void refresh();

    std::uint16_t virtual_key_of(int keycode) const;
    // Every keycode giving the virtual-key code; the generic Shift, Ctrl and Alt codes give both sides.
    std::vector<int> keycodes_of(std::uint16_t virtual_key) const;
    // The keycode to send for a virtual-key code; the extended flag tells the keypad's Enter from
    // the main one. 0 when the layout has no such key.
    int keycode_of(std::uint16_t virtual_key, bool extended) const;

private:
    void rebuild();

    Display* display_;
    int event_base_ = -1;
    int group_ = -1;
    bool stale_ = true;
    std::array<std::uint16_t, 256> virtual_keys_ {};
};

// Runs requests with X errors caught instead of ending the process. `failed` waits for the
// server to answer everything sent so far.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    bool failed();
    unsigned char error_code() const;

private:
    Display* display_;
};

// Opens a display whose X errors are caught by ErrorTrap and whose lost connection sets `lost`
// (Xlib's defaults would end the process); `lost` must outlive the display. Empty name: $DISPLAY.
Display* open_display(std::string const& name, std::atomic<bool>& lost);
void close_display(Display* display);

}
