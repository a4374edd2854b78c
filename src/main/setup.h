#pragma once

// The setup hook: builds the managed states, starts the background work and creates the main
// window and the tray, in the program's fixed order.

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "client_control/policy.h"
#include "engine/engine.h"
#include "shell/app.h"

#include <optional>

namespace main {

// The exit status of a fault (an unrecoverable error during start-up).
inline constexpr int kFaultExit = 1;

// The first of "Ctrl+Shift+F8" and "Ctrl+Shift+F10" that is neither the capture nor the pause key
// and registers becomes the Engine's stop shortcut; none gives the status "status.noShortcut".
void register_stop_shortcut(const shell::AppHandle& app, const engine::Shared& shared);

// How client control reaches the windows and the blocking pool of this application.
client_control::Host client_control_host(const shell::AppHandle& app);

// Runs once on the main thread when the shell's loop is ready. An error ends the start.
Result<void> setup(const shell::AppHandle& app, bool self_test);

// The main window on a monitor whose work area is `work_width` × `work_height` physical pixels at
// `scale`: 97 % of the work area in logical pixels caps the minimum 980 × 640 and the size
// 2132 × 1326.
struct MainWindowSize {
    double min_width = 0;
    double min_height = 0;
    double width = 0;
    double height = 0;
};
MainWindowSize main_window_size(double work_width, double work_height, double scale);

}
