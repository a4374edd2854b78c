#pragma once

#include "platform/desktop.h"
#include "platform/fake_key_state.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A desktop for tests, set up field by field. Windows are listed top of the stacking order first;
// a window not in the list does not exist.
class FakeDesktop final : public Desktop {
public:
    struct Window {
        WindowHandle handle;
        bool visible = true;
        bool minimized = false;
        std::optional<std::string> image_name;
        std::optional<GameRect> client;
        std::optional<Rect> frame;
        WindowHandle root; // empty: the window is top-level itself
        std::uint32_t extended_style = 0;
    };

    std::vector<Window> windows;
    WindowHandle foreground;
    std::optional<Point> cursor;
    FakeKeyState keys;
    // At most this many edges are taken per insertion; every edge when empty.
    std::optional<std::size_t> insert_limit;
    std::vector<std::vector<KeyInput>> insertions;
    std::vector<WindowHandle> foreground_requests;
    std::vector<std::pair<WindowHandle, WindowHandle>> restacks; // (window, sibling)
    std::vector<WindowHandle> made_activatable;
    std::vector<WindowHandle> placed_topmost;
    std::vector<WindowHandle> made_click_through;
    std::vector<std::pair<WindowHandle, std::vector<Rect>>> cut_to; // (window, parts)

    Window& add(Window window);
    Window* find(WindowHandle handle);
    const Window* find(WindowHandle handle) const;

    bool key_down(std::uint16_t virtual_key) const override;
    std::uint16_t foreground_layout_key(std::uint8_t scan_code) const override;
    std::uint16_t own_layout_key(std::uint8_t scan_code) const override;
    std::unique_ptr<KeyState> snapshot() const override { return keys.snapshot(); }

    std::vector<WindowHandle> top_level_windows() const override;
    bool window_exists(WindowHandle window) const override;
    bool window_visible(WindowHandle window) const override;
    bool window_minimized(WindowHandle window) const override;
    std::optional<std::string> process_image_name(WindowHandle window) const override;
    std::optional<GameRect> client_rect(WindowHandle window) const override;
    std::optional<Rect> window_rect(WindowHandle window) const override;
    WindowHandle foreground_window() const override;
    bool set_foreground_window(WindowHandle window) override;
    WindowHandle root_window(WindowHandle window) const override;
    std::optional<Point> cursor_position() const override;
    WindowHandle window_at(Point point) const override;
    std::uint16_t scan_code_of(std::uint16_t virtual_key) const override;
    std::size_t send_input(std::span<const KeyInput> inputs) override;
    bool place_below(WindowHandle window, WindowHandle sibling) override;
    void make_activatable(WindowHandle window) override;
    void place_topmost(WindowHandle window) override;
    void make_click_through(WindowHandle window) override;
    std::uint32_t extended_style(WindowHandle window) const override;
    void show_only(WindowHandle window, std::span<const Rect> parts) override;
};

}
