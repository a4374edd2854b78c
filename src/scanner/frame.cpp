#include "scanner/frame.h"

#include "base/result.h"
#include "platform/game_window.h"

namespace scanner {

namespace {

    std::unexpected<std::string> frame_fail(std::string_view text)
    {
        return std::unexpected(std::string(text));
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

    auto pixels = TRY(sources.worker->capture(game->window, rect));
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
    if (auto folder = app.app_data_dir())
        sources.trace_path = *folder / kTraceFileName;
    return capture(sources, std::move(method), point);
}

}
