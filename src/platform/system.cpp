#include "platform/desktop.h"

#include <atomic>
#include <mutex>
#include <vector>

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
        std::size_t send_input(std::span<const KeyInput>) override { return 0; }
        bool place_below(WindowHandle, WindowHandle) override { return false; }
        void make_activatable(WindowHandle) override { }
        void place_topmost(WindowHandle) override { }
        void make_click_through(WindowHandle) override { }
        std::uint32_t extended_style(WindowHandle) const override { return 0; }
        void show_only(WindowHandle, std::span<const Rect>) override { }
    };

    // Never destroyed either (see install_system_desktop).
    EmptyDesktop& empty_desktop = *new EmptyDesktop;

    // Every answer from the live keyboard it stands for.
    class LiveKeys final : public KeyState {
    public:
        explicit LiveKeys(const KeyState& live)
            : m_live(live)
        {
        }
        bool key_down(std::uint16_t virtual_key) const override { return m_live.key_down(virtual_key); }
        std::uint16_t foreground_layout_key(std::uint8_t scan_code) const override
        {
            return m_live.foreground_layout_key(scan_code);
        }
        std::uint16_t own_layout_key(std::uint8_t scan_code) const override
        {
            return m_live.own_layout_key(scan_code);
        }
        std::uint16_t scan_code_of(std::uint16_t virtual_key) const override
        {
            return m_live.scan_code_of(virtual_key);
        }

    private:
        const KeyState& m_live;
    };
    std::atomic<Desktop*> current { &empty_desktop };

}

Desktop& system_desktop() { return *current.load(std::memory_order_acquire); }

void install_system_desktop(std::unique_ptr<Desktop> desktop)
{
    if (!desktop)
        return;
    // Never freed, not even when the process ends: callers may still hold the one they were given,
    // and threads that are never joined (the runtime thread polls the desktop every pass) go on
    // using it while static objects are destroyed.
    static std::mutex lock;
    static auto& installed = *new std::vector<std::unique_ptr<Desktop>>;
    std::lock_guard guard(lock);
    current.store(desktop.get(), std::memory_order_release);
    installed.push_back(std::move(desktop));
}

const KeyState& system_key_state() { return system_desktop(); }

std::unique_ptr<KeyState> KeyState::snapshot() const { return std::make_unique<LiveKeys>(*this); }

}
