#include "platform/window_capture.h"

namespace platform {

WindowCaptureFactory& session_window_capture()
{
    static WindowCaptureFactory factory = []() -> Result<std::unique_ptr<WindowCapture>> {
        return std::unexpected(std::string("Window capture is unavailable on this desktop."));
    };
    return factory;
}

}
