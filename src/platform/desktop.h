#pragma once

// The native desktop as the game-window, pointer and key-press functions see it: a small set of
// window, keyboard and input queries that every back end (X11 here, a test double in tests)
// answers the same way. Coordinates are physical screen pixels.

#include "platform/key_state.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// A native top-level window; the empty handle (0) stands for no window.
struct WindowHandle {
    std::uint64_t value = 0;
    explicit operator bool() const { return value != 0; }
    bool operator==(const WindowHandle&) const = default;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

// Right and bottom are exclusive.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const Rect&) const = default;
    bool contains(Point p) const { return left <= p.x && p.x < right && top <= p.y && p.y < bottom; }
};

// The client area of the game window: screen position of its top-left corner, then its size.
struct GameRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const GameRect&) const = default;
};

// One key edge of synthetic keyboard input.
struct KeyInput {
    static constexpr std::uint32_t kExtendedKey = 0x0001;
    static constexpr std::uint32_t kKeyUp = 0x0002;
    static constexpr std::uint32_t kScanCode = 0x0008;

    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uint64_t extra_info = 0;
    bool operator==(const KeyInput&) const = default;
};

// Virtual-key codes of the mouse buttons in the key state.
inline constexpr std::uint16_t kVkLeftButton = 0x01;
inline constexpr std::uint16_t kVkRightButton = 0x02;
inline constexpr std::uint16_t kVkMiddleButton = 0x04;
inline constexpr std::uint16_t kVkBackButton = 0x05;
inline constexpr std::uint16_t kVkForwardButton = 0x06;

// Bits of a window's extended style, named and valued as the Windows API names them. The X11 back
// end derives them from what the window carries on the server: an empty input shape lets the
// pointer through (transparent), the input hint off keeps it from taking the focus (no-activate),
// the utility type or the skip-taskbar state keeps it out of the taskbar (tool window), and a
// visual with an alpha channel lets what lies below show through (layered).
inline constexpr std::uint32_t kExTransparent = 0x00000020;
inline constexpr std::uint32_t kExToolWindow = 0x00000080;
inline constexpr std::uint32_t kExLayered = 0x00080000;
inline constexpr std::uint32_t kExNoActivate = 0x08000000;

class Desktop : public KeyState {
public:
    // Every top-level window, the top of the stacking order first.
    virtual std::vector<WindowHandle> top_level_windows() const = 0;
    virtual bool window_exists(WindowHandle window) const = 0;
    // Shown, minimised or not.
    virtual bool window_visible(WindowHandle window) const = 0;
    virtual bool window_minimized(WindowHandle window) const = 0;
    // The file name of the image of the process that owns the window, nothing when it cannot be read.
    virtual std::optional<std::string> process_image_name(WindowHandle window) const = 0;
    // The client area: its origin in screen pixels and its size.
    virtual std::optional<GameRect> client_rect(WindowHandle window) const = 0;
    // The whole window, frame included.
    virtual std::optional<Rect> window_rect(WindowHandle window) const = 0;
    virtual WindowHandle foreground_window() const = 0;
    virtual bool set_foreground_window(WindowHandle window) = 0;
    // The top-level window a window belongs to (itself for a top-level window).
    virtual WindowHandle root_window(WindowHandle window) const = 0;
    virtual std::optional<Point> cursor_position() const = 0;
    // The top-level window under a screen point.
    virtual WindowHandle window_at(Point point) const = 0;
    // Inserts the edges in order into the input stream; answers how many were inserted.
    virtual std::size_t send_input(std::span<const KeyInput> inputs) = 0;

    // Restacks `window` directly below `sibling`, without moving or activating it.
    virtual bool place_below(WindowHandle window, WindowHandle sibling) = 0;
    // Lets a window that was a click-through layer take clicks and the focus again, keeping it a
    // tool window (no taskbar entry); changes only what differs.
    virtual void make_activatable(WindowHandle window) = 0;
    // Puts the window at the top of the always-on-top band without moving or sizing it.
    virtual void place_topmost(WindowHandle window) = 0;
    // Makes a window a click-through layer: it lets the pointer through, never takes the focus and
    // stays out of the taskbar (the transparent, no-activate and tool-window styles added; whether
    // it is layered was fixed when it was made). Changes only what differs, on a window that is
    // shown or not yet.
    virtual void make_click_through(WindowHandle window) = 0;
    // The window's extended style (the kEx bits above); 0 for a window that cannot be read, as
    // the Windows API answers for one.
    virtual std::uint32_t extended_style(WindowHandle window) const = 0;
    // Where nothing composites the screen, a window's see-through pixels are drawn opaque: there
    // the window is cut to `parts` (window pixels), and shows and takes the pointer nowhere else.
    // Where a compositor draws the screen, the window keeps its whole rectangle.
    virtual void show_only(WindowHandle window, std::span<const Rect> parts) = 0;
};

// The desktop of this session: the one the program installed at setup, else an empty desktop (no
// windows, no keys down, no input accepted).
Desktop& system_desktop();

// Makes `desktop` the session's desktop. The program installs its back end once at setup, before
// any thread asks; a desktop once installed lives until the process ends, so references handed out
// earlier stay valid. Null keeps the current one.
void install_system_desktop(std::unique_ptr<Desktop> desktop);

}
