#pragma once

// The desktop of an X11 display: windows from the server (and the window manager's lists when
// one runs), key state from the server's keymap and the XKB layout, input through XTest.

#include "platform/desktop.h"

#include <expected>
#include <memory>
#include <string>

namespace platform {

class X11Desktop final : public Desktop {
public:
    // Opens its own connection; an empty name means $DISPLAY.
    static std::expected<std::unique_ptr<X11Desktop>, std::string> open(std::string const& display_name = {});
    ~X11Desktop() override;

    bool key_down(std::uint16_t virtual_key) const override;
    std::uint16_t foreground_layout_key(std::uint8_t scan_code) const override;
    std::uint16_t own_layout_key(std::uint8_t scan_code) const override;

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
    std::size_t send_input(std::span<KeyInput const> inputs) override;
    bool place_below(WindowHandle window, WindowHandle sibling) override;
    void make_activatable(WindowHandle window) override;
    void place_topmost(WindowHandle window) override;

    struct Connection;

private:
    explicit X11Desktop(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

// The file name of a process's image: the name of its executable, or for a program run by Wine
// the text after the last backslash of its command line's first word.
std::optional<std::string> process_image_name(int pid);

}
