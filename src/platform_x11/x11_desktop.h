#pragma once

// The desktop of an X11 display: windows from the server (and the window manager's lists when
// one runs), key state from the server's keymap and the XKB layout, input through XTest.

#include "platform/desktop.h"

#include <expected>
#include <memory>
#include <string>

namespace platform_x11 {

class X11Desktop final : public platform::Desktop {
public:
    // Opens its own connection; an empty name means $DISPLAY.
    static std::expected<std::unique_ptr<X11Desktop>, std::string> open(const std::string& display_name = {});
    ~X11Desktop() override;

    bool key_down(std::uint16_t virtual_key) const override;
    std::uint16_t foreground_layout_key(std::uint8_t scan_code) const override;
    std::uint16_t own_layout_key(std::uint8_t scan_code) const override;
    // One reading of the keymap for every key; the layout as it was then.
    std::unique_ptr<platform::KeyState> snapshot() const override;

    std::vector<platform::WindowHandle> top_level_windows() const override;
    bool window_exists(platform::WindowHandle window) const override;
    bool window_visible(platform::WindowHandle window) const override;
    bool window_minimized(platform::WindowHandle window) const override;
    std::optional<std::string> process_image_name(platform::WindowHandle window) const override;
    std::optional<platform::GameRect> client_rect(platform::WindowHandle window) const override;
    std::optional<platform::Rect> window_rect(platform::WindowHandle window) const override;
    platform::WindowHandle foreground_window() const override;
    bool set_foreground_window(platform::WindowHandle window) override;
    platform::WindowHandle root_window(platform::WindowHandle window) const override;
    std::optional<platform::Point> cursor_position() const override;
    platform::WindowHandle window_at(platform::Point point) const override;
    std::uint16_t scan_code_of(std::uint16_t virtual_key) const override;
    std::size_t send_input(std::span<platform::KeyInput const> inputs) override;
    bool place_below(platform::WindowHandle window, platform::WindowHandle sibling) override;
    void make_activatable(platform::WindowHandle window) override;
    void place_topmost(platform::WindowHandle window) override;
    void make_click_through(platform::WindowHandle window) override;
    std::uint32_t extended_style(platform::WindowHandle window) const override;
    void show_only(platform::WindowHandle window, std::span<const platform::Rect> parts) override;

    struct Connection;

private:
    explicit X11Desktop(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> m_connection;
};

// The desktop of $DISPLAY when it names a display that opens, else nothing: the back end the
// program installs as the session's desktop.
std::unique_ptr<platform::Desktop> open_session_desktop();

// The file name of a process's image: the name of its executable, or for a program run by Wine
// the text after the last backslash of its command line's first word.
std::optional<std::string> process_image_name(int pid);

}
