#include "platform/fake_desktop.h"

#include <algorithm>

namespace platform {

FakeDesktop::Window& FakeDesktop::add(Window window)
{
    windows.push_back(std::move(window));
    return windows.back();
}

FakeDesktop::Window* FakeDesktop::find(WindowHandle handle)
{
    auto found
        = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.handle == handle; });
    return found == windows.end() ? nullptr : &*found;
}

const FakeDesktop::Window* FakeDesktop::find(WindowHandle handle) const
{
    return const_cast<FakeDesktop*>(this)->find(handle);
}

bool FakeDesktop::key_down(std::uint16_t virtual_key) const { return keys.key_down(virtual_key); }

std::uint16_t FakeDesktop::foreground_layout_key(std::uint8_t scan_code) const
{
    return keys.foreground_layout_key(scan_code);
}

std::uint16_t FakeDesktop::own_layout_key(std::uint8_t scan_code) const
{
    return keys.own_layout_key(scan_code);
}

std::vector<WindowHandle> FakeDesktop::top_level_windows() const
{
    std::vector<WindowHandle> handles;
    for (const auto& window : windows) {
        if (!window.root)
            handles.push_back(window.handle);
    }
    return handles;
}

bool FakeDesktop::window_exists(WindowHandle window) const { return find(window) != nullptr; }

bool FakeDesktop::window_visible(WindowHandle window) const
{
    auto found = find(window);
    return found && found->visible;
}

bool FakeDesktop::window_minimized(WindowHandle window) const
{
    auto found = find(window);
    return found && found->minimized;
}

std::optional<std::string> FakeDesktop::process_image_name(WindowHandle window) const
{
    auto found = find(window);
    return found ? found->image_name : std::nullopt;
}

std::optional<GameRect> FakeDesktop::client_rect(WindowHandle window) const
{
    auto found = find(window);
    return found ? found->client : std::nullopt;
}

std::optional<Rect> FakeDesktop::window_rect(WindowHandle window) const
{
    auto found = find(window);
    return found ? found->frame : std::nullopt;
}

WindowHandle FakeDesktop::foreground_window() const { return foreground; }

bool FakeDesktop::set_foreground_window(WindowHandle window)
{
    foreground_requests.push_back(window);
    if (!find(window))
        return false;
    foreground = window;
    return true;
}

WindowHandle FakeDesktop::root_window(WindowHandle window) const
{
    auto found = find(window);
    if (!found)
        return {};
    return found->root ? found->root : found->handle;
}

std::optional<Point> FakeDesktop::cursor_position() const { return cursor; }

WindowHandle FakeDesktop::window_at(Point point) const
{
    for (const auto& window : windows) {
        if (window.visible && !window.minimized && window.frame && window.frame->contains(point))
            return root_window(window.handle);
    }
    return {};
}

std::uint16_t FakeDesktop::scan_code_of(std::uint16_t virtual_key) const
{
    return keys.scan_code_of(virtual_key);
}

std::size_t FakeDesktop::send_input(std::span<const KeyInput> inputs)
{
    auto taken = std::min(inputs.size(), insert_limit.value_or(inputs.size()));
    insertions.emplace_back(inputs.begin(), inputs.end());
    return taken;
}

bool FakeDesktop::place_below(WindowHandle window, WindowHandle sibling)
{
    restacks.emplace_back(window, sibling);
    auto moved = find(window);
    if (!moved || !find(sibling) || window == sibling)
        return false;
    auto copy = *moved;
    windows.erase(windows.begin() + (moved - windows.data()));
    auto above = find(sibling);
    windows.insert(windows.begin() + (above - windows.data()) + 1, copy);
    return true;
}

void FakeDesktop::make_activatable(WindowHandle window) { made_activatable.push_back(window); }

void FakeDesktop::place_topmost(WindowHandle window) { placed_topmost.push_back(window); }

void FakeDesktop::show_only(WindowHandle window, std::span<const Rect> parts)
{
    cut_to.emplace_back(window, std::vector<Rect>(parts.begin(), parts.end()));
}

void FakeDesktop::make_click_through(WindowHandle window)
{
    made_click_through.push_back(window);
    if (auto* found = find(window))
        found->extended_style |= kExTransparent | kExNoActivate | kExToolWindow;
}

std::uint32_t FakeDesktop::extended_style(WindowHandle window) const
{
    const auto* found = find(window);
    return found ? found->extended_style : 0;
}

}
