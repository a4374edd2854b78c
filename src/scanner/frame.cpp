#include "scanner/frame.h"

#include "base/result.h"
#include "platform/game_window.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

namespace scanner {

namespace {

    std::unexpected<std::string> frame_fail(std::string_view text)
    {
        return std::unexpected(std::string(text));
    }

    bool meet(const platform::Rect& a, const platform::Rect& b)
    {
        return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    }

    // Hides the program's shown windows that are stacked above the foreground game and whose outer
    // rectangle meets `area`, through the shell, so that its own state of each window stays true; a
    // window it cannot measure stays, one whose place in the stacking is unknown is hidden. Shown
    // again, a window is put back where it was in the stacking: the toolkit raises a window it
    // shows, which would put it over windows it was below.
    scanner_capture::HiddenWindows hide_windows_over(
        const shell::AppHandle& app, platform::Desktop& desktop, const platform::Rect& area)
    {
        auto game = platform::foreground_game(desktop);
        if (!game)
            return {};
        // Top first.
        auto stacking = desktop.top_level_windows();
        auto place = [&](platform::WindowHandle window) {
            return std::find(stacking.begin(), stacking.end(), window);
        };
        auto game_place = place(desktop.root_window(game->window));
        struct Hidden {
            shell::Window window;
            platform::WindowHandle top;
            // The window just above it, none when it was at the top.
            platform::WindowHandle above;
        };
        scanner_capture::HiddenWindows hidden;
        std::vector<Hidden> windows;
        for (auto& window : app.windows()) {
            auto shown = window.is_visible();
            auto position = window.outer_position();
            auto size = window.outer_size();
            auto native = window.native_handle();
            if (!shown || !*shown || !position || !size)
                continue;
            const platform::Rect outer { position->x, position->y,
                position->x + static_cast<std::int32_t>(size->width),
                position->y + static_cast<std::int32_t>(size->height) };
            if (!meet(outer, area))
                continue;
            auto top = native ? desktop.root_window(platform::WindowHandle { native->value })
                              : platform::WindowHandle {};
            auto at = top ? place(top) : stacking.end();
            bool known = at != stacking.end() && game_place != stacking.end();
            if (known && at > game_place)
                continue;
            if (!window.hide())
                continue;
            if (top)
                hidden.windows.push_back(top);
            windows.push_back({ std::move(window), top,
                known && at != stacking.begin() ? *std::prev(at) : platform::WindowHandle {} });
        }
        if (windows.empty())
            return hidden;
        // Top first, so that the window a lower one goes below is in its place already.
        std::sort(windows.begin(), windows.end(),
            [&](const Hidden& a, const Hidden& b) { return place(a.top) < place(b.top); });
        hidden.show_again = [&desktop, windows = std::move(windows)] {
            for (const auto& window : windows)
                (void)window.window.show();
            auto deadline = std::chrono::steady_clock::now() + scanner_capture::kHiddenWait;
            for (const auto& window : windows) {
                if (!window.top || !window.above)
                    continue;
                // Restacked before the display has shown it again, the window would be raised after.
                while (!desktop.window_visible(window.top) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                (void)desktop.place_below(window.top, window.above);
            }
        };
        return hidden;
    }

}

Result<Frame> capture(const CaptureSources& sources, std::string method, std::optional<platform::Point> point)
{
    auto& desktop = *sources.desktop;
    auto game = platform::foreground_game(desktop);
    if (!game)
        return frame_fail(kOpenTarkov);
    const auto rect = game->rect;
    if (!scanner_capture::usable_size(rect.width, rect.height))
        return frame_fail(scanner_capture::kDimensions);
    if (!point)
        point = desktop.cursor_position();
    if (!point)
        return frame_fail(scanner_capture::kDimensions);
    std::int64_t x = static_cast<std::int64_t>(point->x) - rect.x;
    std::int64_t y = static_cast<std::int64_t>(point->y) - rect.y;
    if (x < 0 || y < 0 || x >= rect.width || y >= rect.height)
        return frame_fail(kSelectInsideGame);

    std::string mode;
    {
        auto engine = sources.engine->lock();
        if (!engine)
            return frame_fail(kSettingsUnavailable);
        mode = (*engine)->settings.gameMode;
    }

    auto pixels = TRY(sources.worker->capture(game->window, rect, sources.hide_own_windows));
    auto again = platform::foreground_game(desktop);
    if (!again || again->window != game->window || again->rect != rect)
        return frame_fail(scanner_capture::kKeepForeground);

    Frame frame;
    frame.trace_path = sources.trace_path;
    frame.pixels = std::move(pixels);
    frame.width = static_cast<std::size_t>(rect.width);
    frame.height = static_cast<std::size_t>(rect.height);
    frame.rect = rect;
    frame.window = game->window;
    frame.cursor = { static_cast<std::size_t>(x), static_cast<std::size_t>(y) };
    frame.mode = std::move(mode);
    frame.method = std::move(method);
    return frame;
}

Result<Frame> capture(const shell::AppHandle& app, std::string method, std::optional<platform::Point> point)
{
    CaptureSources sources;
    auto shared = app.try_state<base::Guarded<engine::Engine>>();
    if (!shared)
        return frame_fail(kSettingsUnavailable);
    sources.engine = shared;
    sources.desktop = &platform::system_desktop();
    sources.worker = &scanner_capture::owner();
    sources.hide_own_windows = [app](const platform::Rect& area) {
        return hide_windows_over(app, platform::system_desktop(), area);
    };
    if (auto folder = app.app_data_dir())
        sources.trace_path = *folder / kTraceFileName;
    return capture(sources, std::move(method), point);
}

}
