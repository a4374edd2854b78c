#include "platform/desktop.h"
#include "platform/x11_desktop.h"

#include <cstdlib>
#include <memory>

namespace platform {

namespace {

    // No display: no windows, nothing down, no input taken.
    class EmptyDesktop final : public Desktop {
    public:
        bool key_down(std::uint16_t) const override { return false; }
        std::uint16_t foreground_layout_key(std::uint8_t) const override { return 0; }
        std::uint16_t own_layout_key(std::uint8_t) const override { return 0; }
        std::uint16_t scan_code_of(std::uint16_t) const override { return 0; }
        std::vector<WindowHandle> top_level_windows() const override { return {}; }
        bool window_exists(WindowHandle) const override { return false; }
        bool window_visible(WindowHandle) const override { return false; }
        bool window_minimized(WindowHandle) const override { return false; }
        std::optional<std::string> process_image_name(WindowHandle) const override { return std::nullopt; }
        std::optional<GameRect> client_rect(WindowHandle) const override { return std::nullopt; }
        std::optional<Rect> window_rect(WindowHandle) const override { return std::nullopt; }
        WindowHandle foreground_window() const override { return {}; }
        bool set_foreground_window(WindowHandle) override { return false; }
        WindowHandle root_window(WindowHandle) const override { return {}; }
        std::optional<Point> cursor_position() const override { return std::nullopt; }
        WindowHandle window_at(Point) const override { return {}; }
        std::size_t send_input(std::span<KeyInput const>) override { return 0; }
        bool place_below(WindowHandle, WindowHandle) override { return false; }
        void make_activatable(WindowHandle) override { }
        void place_topmost(WindowHandle) override { }
    };

    std::unique_ptr<Desktop> open_system_desktop()
    {
        if (auto display = std::getenv("DISPLAY"); display && *display) {
            if (auto desktop = X11Desktop::open())
                return std::move(*desktop);
        }
        return std::make_unique<EmptyDesktop>();
    }

}

Desktop& system_desktop()
{
    // Never destroyed: background threads that are not joined (the runtime thread polls the
    // desktop every pass) may still use it while the process ends.
    static Desktop* const desktop = open_system_desktop().release();
    return *desktop;
}

KeyState const& system_key_state() { return system_desktop(); }

}
