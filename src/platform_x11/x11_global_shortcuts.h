#pragma once

#include "platform/global_shortcuts.h"

#include <expected>
#include <memory>
#include <string>

namespace platform_x11 {

// Global shortcuts of the X11 display through key grabs on the root window. Empty name: $DISPLAY.
std::expected<std::unique_ptr<platform::GlobalShortcuts>, std::string> open_global_shortcuts(
    platform::GlobalShortcuts::Handler handler, const std::string& display_name = {});

}
