#pragma once

// Window images from an X11 server: the MIT shared-memory extension where the server offers it
// (no copy through the socket), else a plain GetImage; of the window's own surface where the
// server has the Composite extension, else of what the screen shows (the image says so, so that
// the program can take its own windows off the game first).

#include "platform/window_capture.h"

#include <string>

namespace platform_x11 {

// Opens its own connection; an empty name means $DISPLAY.
Result<std::unique_ptr<platform::WindowCapture>> open_window_capture(const std::string& display_name = {});

}
