#include "platform/game_window.h"

#include <algorithm>
#include <array>
#include <vector>

namespace platform {

namespace {

    char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

    bool pointer_in(WindowHandle window, const Desktop& desktop)
    {
        auto cursor = desktop.cursor_position();
        return cursor && desktop.window_at(*cursor) == window;
    }

}

bool is_game_image_name(std::string_view file_name)
{
    if (file_name.size() != kGameImageName.size())
        return false;
    for (std::size_t i = 0; i < file_name.size(); ++i) {
        if (ascii_lower(file_name[i]) != kGameImageName[i])
            return false;
    }
    return true;
}

bool is_game_window(WindowHandle window, const Desktop& desktop)
{
    if (!window || !desktop.window_exists(window))
        return false;
    auto name = desktop.process_image_name(window);
    return name && is_game_image_name(*name);
}

bool enum_game_window(WindowHandle window, std::optional<WindowHandle>& slot, const Desktop& desktop)
{
    if (desktop.window_visible(window) && is_game_window(window, desktop)) {
        slot = window;
        return false;
    }
    return true;
}

std::optional<WindowHandle> find_game_window(const Desktop& desktop)
{
    std::optional<WindowHandle> slot;
    for (auto window : desktop.top_level_windows()) {
        if (!enum_game_window(window, slot, desktop))
            break;
    }
    return slot;
}

std::optional<GameRect> game_client_rect(WindowHandle window, const Desktop& desktop)
{
    if (!is_game_window(window, desktop))
        return std::nullopt;
    return desktop.client_rect(window);
}

std::optional<ForegroundGame> foreground_game(const Desktop& desktop)
{
    auto window = desktop.foreground_window();
    if (!window || desktop.window_minimized(window) || !is_game_window(window, desktop))
        return std::nullopt;
    auto rect = desktop.client_rect(window);
    if (!rect)
        return std::nullopt;
    return ForegroundGame { window, *rect };
}

std::optional<WindowHandle> foreground_root(const Desktop& desktop)
{
    auto window = desktop.foreground_window();
    if (!window)
        return std::nullopt;
    auto root = desktop.root_window(window);
    return root ? root : window;
}

std::uint8_t scanner_mouse_buttons(const Desktop& desktop)
{
    constexpr std::array kButtons { kVkLeftButton, kVkRightButton, kVkMiddleButton, kVkBackButton,
        kVkForwardButton };
    std::uint8_t buttons = 0;
    for (std::size_t bit = 0; bit < kButtons.size(); ++bit) {
        if (desktop.key_down(kButtons[bit]))
            buttons |= static_cast<std::uint8_t>(1u << bit);
    }
    return buttons;
}

std::optional<WindowHandle> window_handle(const AppWindow& window) { return window.native_handle(); }

bool window_focused(const AppWindow& window, const Desktop& desktop)
{
    auto handle = window.native_handle();
    return handle && *handle && desktop.foreground_window() == *handle;
}

bool pointer_outside(const AppWindow& window, const Desktop& desktop)
{
    auto handle = window.native_handle();
    if (!handle || !desktop.window_visible(*handle))
        return false;
    auto cursor = desktop.cursor_position();
    auto rect = desktop.window_rect(*handle);
    if (!cursor || !rect)
        return false;
    return !rect->contains(*cursor);
}

bool screen_point_outside(const AppWindow& window, Point point, const Desktop& desktop)
{
    auto handle = window.native_handle();
    if (!handle || !desktop.window_visible(*handle))
        return true;
    auto rect = desktop.window_rect(*handle);
    if (!rect)
        return false;
    if (!rect->contains(point))
        return true;
    // Where nothing keeps the card on top, the game may have been raised over it: a point the
    // card's rectangle holds but another window covers is not on the card.
    auto top = desktop.window_at(point);
    return top && top != *handle;
}

bool pointer_targets_window(const AppWindow& window, const Desktop& desktop)
{
    auto handle = window.native_handle();
    return handle && desktop.window_visible(*handle) && pointer_in(*handle, desktop);
}

void activate_scanner_hover(
    CardWindow& window, std::optional<WindowHandle> expected, bool hover, Desktop& desktop)
{
    if (!hover)
        window.accept_pointer_and_focus();
    auto handle = window.native_handle();
    if (!handle || !*handle)
        return;
    window.run_on_main_thread([card = *handle, expected, hover, &desktop] {
        if (expected && desktop.foreground_window() != *expected)
            return;
        if (hover) {
            if (scanner_mouse_buttons(desktop) != 0 || !desktop.window_visible(card)
                || !pointer_in(card, desktop))
                return;
        }
        desktop.make_activatable(card);
        // Windows attaches the input queues of the two threads here; X keeps no per-thread input state.
        if (!hover)
            desktop.place_topmost(card);
        desktop.set_foreground_window(card);
    });
}

void overlay_below_cards(const AppWindow& tags, std::span<const AppWindow* const> cards, Desktop& desktop)
{
    constexpr std::size_t kMaxSteps = 4096;
    std::vector<WindowHandle> card_handles;
    for (auto card : cards) {
        if (auto handle = card ? card->native_handle() : std::nullopt; handle && *handle)
            card_handles.push_back(*handle);
    }
    auto windows = desktop.top_level_windows();
    std::optional<WindowHandle> lowest;
    for (std::size_t i = 0; i < windows.size() && i < kMaxSteps; ++i) {
        if (std::find(card_handles.begin(), card_handles.end(), windows[i]) != card_handles.end())
            lowest = windows[i];
    }
    auto tags_handle = tags.native_handle();
    if (!lowest || !tags_handle || !*tags_handle || !desktop.window_visible(*tags_handle)
        || !desktop.window_visible(*lowest))
        return;
    auto at = std::find(windows.begin(), windows.end(), *tags_handle);
    if (at != windows.begin() && at != windows.end() && *(at - 1) == *lowest)
        return;
    desktop.place_below(*tags_handle, *lowest);
}

void restore_foreground(WindowHandle target, WindowHandle card, Desktop& desktop)
{
    if (card && desktop.foreground_window() == card && target && desktop.window_exists(target))
        desktop.set_foreground_window(target);
}

}
