#pragma once

// The program's windows other than "main" come into being on first use, from their definitions in
// the application context; the overlay-type windows ("overlay", "scanner-tags") are made
// click-through at once.

#include "base/result.h"
#include "platform/game_window.h"
#include "shell/app.h"

#include <mutex>
#include <string_view>

namespace window_lifecycle {

// The process-wide window lock. It guards no data: it makes a background thread's look-up, creation
// and placement of windows one step. The main thread never takes it, because holders wait for the
// main thread's answers while they hold it.
std::mutex& window_lock();

// The window with `label`, created from its definition when it does not exist yet ("Overlay
// configuration unavailable" for a label without one). Any thread. Look-up and creation run as one
// task on the main thread, so a window is never created twice and the main thread never waits.
Result<shell::Window> ensure(const shell::AppHandle& app, std::string_view label);

// A click-through layer over the game: transparent backgrounds, cursor events ignored, never
// focused, kept above other windows. The first failing request ends it with the shell's text.
Result<void> harden_overlay(const shell::Window& window);

// Lets the user grab and place the overlay: cursor events and focus on, still transparent and kept
// above other windows.
Result<void> make_interactive(const shell::Window& window);

// A shell window as the platform's focus, pointer and activation functions see it.
class ShellWindow final : public platform::CardWindow {
public:
    explicit ShellWindow(shell::Window window)
        : m_window(std::move(window))
    {
    }
    std::optional<platform::WindowHandle> native_handle() const override;
    void accept_pointer_and_focus() override;
    void run_on_main_thread(std::function<void()> task) override;
    const shell::Window& window() const { return m_window; }

private:
    shell::Window m_window;
};

}
