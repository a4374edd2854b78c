#pragma once

// One image of a top-level window as the display shows it: the whole window, frame included,
// with its bounds on the screen. The scanner cuts the client area out of it.

#include "base/result.h"
#include "platform/desktop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

struct WindowImage {
    // Rows top to bottom, `width` × 4 bytes each, every pixel blue, green, red, alpha.
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The window's visible bounds in screen pixels.
    Rect bounds;
    // Read off the screen rather than from the window's own surface: whatever lay over the window
    // then is in the image.
    bool from_screen = false;
};

// The error of a capture whose window exists and is shown but whose image could not be read.
inline constexpr std::string_view kImageUnreadable = "The window's image could not be read.";

class WindowCapture {
public:
    virtual ~WindowCapture() = default;
    // The newest image of the top-level window that `window` belongs to; the error is the display's
    // own reason.
    virtual Result<WindowImage> capture(WindowHandle window) = 0;
};

using WindowCaptureFactory = std::function<Result<std::unique_ptr<WindowCapture>>()>;

// The factory the program installs at setup (the X11 back end); until then one that fails.
WindowCaptureFactory& session_window_capture();

}
