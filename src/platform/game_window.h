#pragma once

// Finding the game's window, following it in the foreground and telling where the pointer is
// relative to the program's own windows. Every call asks the desktop anew; nothing is cached.

#include "platform/desktop.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

// The file name of the game's process image, compared without regard to ASCII case.
inline constexpr std::string_view kGameImageName = "escapefromtarkov.exe";

struct ForegroundGame {
    WindowHandle window;
    GameRect rect;
    bool operator==(const ForegroundGame&) const = default;
};

// What the focus and pointer tests need of one of the program's own windows; the shell's
// windows provide it.
class AppWindow {
public:
    virtual ~AppWindow() = default;
    // Nothing when the shell cannot give the native handle.
    virtual std::optional<WindowHandle> native_handle() const = 0;
};

// A card window of the scanner: besides its handle, the shell's means to undo its click-through
// settings and to run work on the main thread.
class CardWindow : public AppWindow {
public:
    // Lets the window receive cursor events and take the focus; failures are ignored.
    virtual void accept_pointer_and_focus() = 0;
    // Queues the task on the shell's main thread; a failure to queue is ignored.
    virtual void run_on_main_thread(std::function<void()> task) = 0;
};

bool is_game_image_name(std::string_view file_name);

bool is_game_window(WindowHandle window, const Desktop& desktop = system_desktop());

// One step of the top-level enumeration: stores a visible game window in `slot` and answers false
// to stop there; answers true to go on.
bool enum_game_window(
    WindowHandle window, std::optional<WindowHandle>& slot, const Desktop& desktop = system_desktop());

// The first visible game window in stacking order.
std::optional<WindowHandle> find_game_window(const Desktop& desktop = system_desktop());

// The client area of a game window; a minimised one still answers.
std::optional<GameRect> game_client_rect(WindowHandle window, const Desktop& desktop = system_desktop());

// The foreground window and its client area when it is the game and not minimised.
std::optional<ForegroundGame> foreground_game(const Desktop& desktop = system_desktop());

// The top-level window of the foreground window.
std::optional<WindowHandle> foreground_root(const Desktop& desktop = system_desktop());

// Mouse buttons down now: bit 0 left, 1 right, 2 middle, 3 back, 4 forward.
std::uint8_t scanner_mouse_buttons(const Desktop& desktop = system_desktop());

std::optional<WindowHandle> window_handle(const AppWindow& window);
bool window_focused(const AppWindow& window, const Desktop& desktop = system_desktop());

// True only when the window has a handle, is visible, the cursor and the window rectangle can be
// read and the cursor lies outside it.
bool pointer_outside(const AppWindow& window, const Desktop& desktop = system_desktop());

// True for a window without handle or hidden; false when its rectangle cannot be read.
bool screen_point_outside(const AppWindow& window, Point point, const Desktop& desktop = system_desktop());

// Whether the top-level window under the cursor is this visible window.
bool pointer_targets_window(const AppWindow& window, const Desktop& desktop = system_desktop());

// Hands the foreground back to `target` when `card` has it and `target` still exists.
void restore_foreground(WindowHandle target, WindowHandle card, Desktop& desktop = system_desktop());

// Activates a card window from the main thread. With `hover` set (the pointer entered the card)
// nothing happens while a mouse button is down, the card is hidden or the pointer is not over it;
// without it the card is first made to accept the pointer and is put topmost. Nothing happens
// either when `expected` is given and is not the foreground window any more. `desktop` must
// outlive the queued task.
void activate_scanner_hover(CardWindow& window, std::optional<WindowHandle> expected, bool hover,
    Desktop& desktop = system_desktop());

// Keeps the price-tag layer directly below the lowest of the card windows, so cards stay readable
// over the tags; restacks only when needed.
void overlay_below_cards(
    const AppWindow& tags, std::span<const AppWindow* const> cards, Desktop& desktop = system_desktop());

}
