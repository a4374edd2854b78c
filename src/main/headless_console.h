#pragma once

// Without a display the program can be driven line by line on its standard input, so that a test
// can use the tray and look at the windows of a running program. Switched on by
// TOLLENBROOK_HEADLESS_CONSOLE=1; the lines:
//   state             one line of JSON on standard output: {"tray":[ids],"windows":[{label,visible}]}
//   tray <item>       chooses a menu item of the tray icon "tollenbrook"
//   tray-click        a left click released on the tray icon
//   close <label>     the user closes a window from its frame
//   focus <label>     the user brings a window to the front

#include "shell/headless.h"

namespace main {

bool console_requested();
void start_headless_console(std::shared_ptr<shell::headless::Backend> backend);

}
