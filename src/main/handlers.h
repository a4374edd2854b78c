#pragma once

// The handlers the program hands to the shell: a second start, window events and the run's exit;
// the tray icon with its menu; the main window's taskbar attention.

#include "base/result.h"
#include "shell/app.h"

#include <string>
#include <vector>

namespace main {

// Brings "main" to the front: show, restore from minimised, focus. Nothing when it does not exist.
void show_main_window(const shell::AppHandle& app);

// Builds the tray icon "tollenbrook" with its menu "Open Tollenbrook" / "Quit".
Result<void> tray(const shell::AppHandle& app);
// The tray's "Quit": saves the settings and ends the program with status 0. Closing the main window
// does the same where no tray can be shown.
void quit(const shell::AppHandle& app);
void tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);
void tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);

// A second start shows and focuses "main"; its arguments are not used.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& arguments,
    const std::string& working_folder);

// "main" refuses a close from its frame while a tray shows the program (without one the close
// quits), stops flashing when focused and ends the program with status 0 when destroyed.
void window_event(const shell::Window& window, shell::WindowEvent& event);

void run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// Starts (true) or stops (false) the flashing of the main window's taskbar entry; any thread.
void request_attention(const shell::AppHandle& app, bool on);
// The main-thread part: a focused main window never flashes.
void flash_main_window(const shell::AppHandle& app, bool on);

}
