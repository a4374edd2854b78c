#pragma once

// One frame of the game window's client area, taken on the thread "scanner-capture" when a scan
// asks for it. Requests wait in a queue of 2; each is answered within 3 s or given up.

#include "base/result.h"
#include "platform/desktop.h"
#include "platform/window_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace scanner_capture {

inline constexpr std::string_view kPrefix = "Could not capture the game window: ";
inline constexpr std::string_view kKeepForeground = "Keep Tarkov in the foreground while scanning.";
inline constexpr std::string_view kNoFreshFrame = "The game did not provide a fresh frame. Scan again.";
inline constexpr std::string_view kStopped = "Game capture stopped.";
inline constexpr std::string_view kWorkerFailed = "scanner capture worker";
inline constexpr std::string_view kDimensions = "Game window dimensions are unavailable.";
inline constexpr std::string_view kChangedSize = "Game window changed size. Scan again.";
inline constexpr std::string_view kCaptureUnavailable = "Windows Graphics Capture is unavailable.";
inline constexpr std::string_view kNoFrameArrived
    = "No fresh game frame arrived. Use Borderless or Windowed mode.";
// How long a session waits for a frame that can be read and is not all black.
inline constexpr std::chrono::milliseconds kFrameWait { 1500 };
// The code a capture session's own failures carry.
inline constexpr std::string_view kFailureCode = " (0x80004005)";

// How long the capture waits for the program's own windows to leave the screen, and then for the
// game to draw what they covered.
inline constexpr std::chrono::milliseconds kHiddenWait { 500 };
inline constexpr std::chrono::milliseconds kRedrawWait { 50 };

// The program's own windows hidden for one capture: their handles, so the capture can wait until
// the display no longer shows them, and the action that shows them again.
struct HiddenWindows {
    std::vector<platform::WindowHandle> windows;
    // Empty when nothing was hidden.
    std::function<void()> show_again;
};

// Hides the program's own shown windows that lie over `area` (screen pixels).
using HideOwnWindows = std::function<HiddenWindows(const platform::Rect& area)>;

// Width and height of at least 64 and at most 67,108,864 pixels in all.
bool usable_size(std::int64_t width, std::int64_t height);

// The client area cut from a window image: rows of `rect`'s size starting where the client origin
// lies inside the image (never left of or above it); an error when it does not fit.
Result<std::vector<std::uint8_t>> cut_client_area(
    const platform::WindowImage& image, const platform::GameRect& rect);

// The capture thread and its request queue. The program has one (owner()); tests make their own.
class Worker {
public:
    Worker(platform::WindowCaptureFactory capture, platform::Desktop& desktop,
        std::chrono::milliseconds answer_limit = std::chrono::seconds(3));
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The pixels of the client area `rect` of the game window, width × height × 4 bytes; or the
    // error text to show. Where the back end can only read the screen, `hide` takes the program's
    // own windows off the game for the capture; they are shown again before this returns.
    Result<std::vector<std::uint8_t>> capture(
        platform::WindowHandle window, platform::GameRect rect, HideOwnWindows hide = {});

private:
    struct Reply;
    struct Request {
        platform::WindowHandle window;
        platform::GameRect rect;
        std::shared_ptr<Reply> reply;
        HideOwnWindows hide;
    };
    Result<void> ensure_thread();
    void serve();
    Result<std::vector<std::uint8_t>> take_frame(platform::WindowCapture& session, const Request& request);
    void await_hidden(const std::vector<platform::WindowHandle>& windows);

    platform::WindowCaptureFactory m_capture;
    platform::Desktop& m_desktop;
    std::chrono::milliseconds m_answer_limit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Request> m_queue;
    bool m_thread_started = false;
    bool m_stopping = false;
    bool m_thread_gone = false;
};

// The program's capture worker, on the session's desktop and capture back end.
Worker& owner();

Result<std::vector<std::uint8_t>> capture(platform::WindowHandle window, platform::GameRect rect);

}
