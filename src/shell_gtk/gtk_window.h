#pragma once

// One shell window of the GTK back end: a GTK window holding a web view of the shared web context,
// its page served from the app origin and bridged to the shell's invoke path.

#include <memory>

#include <webkit2/webkit2.h>

#include "base/result.h"
#include "shell/backend.h"
#include "shell_gtk/gtk_state.h"

namespace shell_gtk {

// Builds the window of `config` and enters it under its label; main thread.
Result<std::unique_ptr<shell::NativeWindow>> open_window(
    std::shared_ptr<Backend::State> state, const shell::WindowConfig& config);

// The window's web view; null once the window is gone.
WebKitWebView* view_of(const GtkShellWindow& window);

}
