#pragma once

// Window images from an X11 server: the MIT shared-memory extension where the server offers it
// (no copy through the socket), else a plain GetImage.

#include "platform/window_capture.h"

#include <string>

namespace platform_x11 {

// Opens its own connection; an empty name means $DISPLAY.
Result<std::unique_ptr<platform::WindowCapture>> open_window_capture(std::string const& display_name = {});

}
