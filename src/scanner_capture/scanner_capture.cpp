#include "scanner_capture/scanner_capture.h"

#include "base/result.h"
#include "base/thread_name.h"
#include "platform/game_window.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

namespace scanner_capture {

namespace {

    std::unexpected<std::string> capture_fail(std::string_view text)
    {
        return std::unexpected(std::string(text));
    }

    // A failure inside an open capture session carries the session's failure code.
    std::unexpected<std::string> session_failure(std::string_view text)
    {
        return std::unexpected(std::string(text) + std::string(kFailureCode));
    }

    bool still_in_front(
        platform::Desktop& desktop, platform::WindowHandle window, const platform::GameRect& rect)
    {
        auto game = platform::foreground_game(desktop);
        return game && game->window == window && game->rect == rect;
    }

    bool all_black(const std::vector<std::uint8_t>& pixels)
    {
        for (std::size_t at = 0; at + 3 < pixels.size(); at += 4)
            if (pixels[at] || pixels[at + 1] || pixels[at + 2])
                return false;
        return true;
    }

}

bool usable_size(std::int64_t width, std::int64_t height)
{
    return width >= 64 && height >= 64 && width * height <= 67'108'864;
}

Result<std::vector<std::uint8_t>> cut_client_area(
    const platform::WindowImage& image, const platform::GameRect& rect)
{
    std::int64_t x = std::max<std::int64_t>(static_cast<std::int64_t>(rect.x) - image.bounds.left, 0);
    std::int64_t y = std::max<std::int64_t>(static_cast<std::int64_t>(rect.y) - image.bounds.top, 0);
    std::int64_t w = rect.width, h = rect.height;
    if (w < 0 || h < 0 || x + w > image.width || y + h > image.height
        || image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4)
        return session_failure(kChangedSize);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h * 4));
    for (std::int64_t row = 0; row < h; ++row)
        std::memcpy(pixels.data() + row * w * 4, image.pixels.data() + ((y + row) * image.width + x) * 4,
            static_cast<std::size_t>(w * 4));
    return pixels;
}

// The reply place of one request: one value, or nothing when the worker dropped it.
struct Worker::Reply {
    std::mutex mutex;
    std::condition_variable filled;
    std::optional<Result<std::vector<std::uint8_t>>> value;
    bool dropped = false;
};

Worker::Worker(platform::WindowCaptureFactory capture, platform::Desktop& desktop,
    std::chrono::milliseconds answer_limit)
    : m_capture(std::move(capture))
    , m_desktop(desktop)
    , m_answer_limit(answer_limit)
{
}

Worker::~Worker()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_thread_started || m_thread_gone; });
}

Result<void> Worker::ensure_thread()
{
    // Called with m_mutex held.
    if (m_thread_started)
        return {};
    try {
        std::thread([this] {
            base::name_this_thread("scanner-capture");
            serve();
        }).detach();
    } catch (const std::system_error&) {
        return capture_fail(kWorkerFailed); // nothing stored: the next capture tries again
    }
    m_thread_started = true;
    return {};
}

Result<std::vector<std::uint8_t>> Worker::capture(
    platform::WindowHandle window, platform::GameRect rect, HideOwnWindows hide)
{
    auto reply = std::make_shared<Reply>();
    auto deadline = std::chrono::steady_clock::now() + m_answer_limit;
    {
        std::unique_lock lock(m_mutex);
        TRY(ensure_thread());
        // A stalled thread must not hold a scan here for ever: the wait for a place is bounded too.
        if (!m_changed.wait_until(lock, deadline, [&] { return m_queue.size() < 2 || m_thread_gone; }))
            return capture_fail(kNoFreshFrame);
        if (m_thread_gone)
            return capture_fail(kStopped);
        m_queue.push_back(Request { window, rect, reply, std::move(hide) });
    }
    m_changed.notify_all();
    std::unique_lock wait(reply->mutex);
    if (!reply->filled.wait_until(wait, deadline, [&] { return reply->value.has_value() || reply->dropped; })
        || !reply->value)
        return capture_fail(kNoFreshFrame);
    auto result = std::move(*reply->value);
    if (!result)
        return std::unexpected(std::string(kPrefix) + result.error());
    return result;
}

void Worker::await_hidden(const std::vector<platform::WindowHandle>& windows)
{
    auto deadline = std::chrono::steady_clock::now() + kHiddenWait;
    auto shown = [&] {
        return std::any_of(windows.begin(), windows.end(),
            [&](platform::WindowHandle window) { return m_desktop.window_visible(window); });
    };
    while (shown() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(kRedrawWait);
}

Result<std::vector<std::uint8_t>> Worker::take_frame(platform::WindowCapture& session, const Request& request)
{
    // Whatever ends the capture, the windows hidden for it are shown again.
    struct ShowAgain {
        std::function<void()> action;
        ~ShowAgain()
        {
            if (action)
                action();
        }
    } show_again;
    bool hid = false;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (!still_in_front(m_desktop, request.window, request.rect))
            return session_failure(kKeepForeground);
        auto image = session.capture(request.window);
        if (!image && image.error() != platform::kImageUnreadable)
            return session_failure(image.error());
        // Read off the screen, the image holds what lies over the game, the program's own overlay
        // and cards too: they are taken off the game once and the frame is taken again.
        if (image && image->from_screen && request.hide && !hid) {
            hid = true;
            auto hidden = request.hide(image->bounds);
            if (hidden.show_again) {
                show_again.action = std::move(hidden.show_again);
                await_hidden(hidden.windows);
                continue;
            }
        }
        if (image) {
            if (!usable_size(image->width, image->height))
                return session_failure(kDimensions);
            auto pixels = cut_client_area(*image, request.rect);
            if (!pixels)
                return pixels;
            // An unpainted surface reads all black: that is no frame, and must not reach the engine.
            if (!all_black(*pixels)) {
                if (!still_in_front(m_desktop, request.window, request.rect))
                    return session_failure(kKeepForeground);
                return pixels;
            }
        }
        if (std::chrono::steady_clock::now() - start > kFrameWait)
            return session_failure(kNoFrameArrived);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Worker::serve()
{
    std::unique_ptr<platform::WindowCapture> session;
    std::optional<std::string> session_error;
    for (;;) {
        Request request;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                for (auto& waiting : m_queue) {
                    std::lock_guard reply(waiting.reply->mutex);
                    waiting.reply->dropped = true;
                    waiting.reply->filled.notify_all();
                }
                m_queue.clear();
                m_thread_gone = true;
                m_changed.notify_all();
                return;
            }
            request = std::move(m_queue.front());
            m_queue.pop_front();
        }
        m_changed.notify_all();

        Result<std::vector<std::uint8_t>> result = std::unexpected(std::string(kKeepForeground));
        if (still_in_front(m_desktop, request.window, request.rect)) {
            // The display connection is opened on first use and kept; a failure is tried again
            // with the next request.
            if (!session) {
                auto opened = m_capture
                    ? m_capture()
                    : Result<std::unique_ptr<platform::WindowCapture>>(std::unexpected(""));
                if (opened && *opened)
                    session = std::move(*opened);
            }
            result = session ? take_frame(*session, request) : session_failure(kCaptureUnavailable);
        }
        std::lock_guard reply(request.reply->mutex);
        request.reply->value = std::move(result);
        request.reply->filled.notify_all();
    }
}

Worker& owner()
{
    // Never destroyed: its thread lives until the process ends.
    static Worker* worker = new Worker(platform::session_window_capture(), platform::system_desktop());
    return *worker;
}

Result<std::vector<std::uint8_t>> capture(platform::WindowHandle window, platform::GameRect rect)
{
    return owner().capture(window, rect);
}

}
