#include "runtime/overlay.h"

#include "platform/game_window.h"
#include "runtime/loop.h"
#include "window_lifecycle/window_lifecycle.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace runtime {

namespace {

    std::int32_t saturate(std::int64_t value)
    {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(
            value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }

    std::uint32_t physical(double logical, double scale)
    {
        double value = std::trunc(logical * scale);
        if (!(value > 0))
            return 0;
        if (value >= 4294967295.0)
            return 4294967295u;
        return static_cast<std::uint32_t>(value);
    }

    ScreenRect rect_of(const shell::Monitor& monitor)
    {
        return { monitor.position.x, monitor.position.y, saturate(monitor.size.width),
            saturate(monitor.size.height) };
    }

    std::optional<ScreenRect> game_rect(const GameWindowTrack& game, const platform::Desktop& desktop)
    {
        auto from = [](const platform::GameRect& rect) {
            return ScreenRect { rect.x, rect.y, rect.width, rect.height };
        };
        if (game.focused)
            return from(game.client_rect);
        if (game.known && platform::is_game_window(game.known_handle, desktop)) {
            if (auto rect = platform::game_client_rect(game.known_handle, desktop))
                return from(*rect);
        }
        return std::nullopt;
    }

    void set_pointer_mode(const shell::Window& window, bool editing)
    {
        if (editing)
            (void)window_lifecycle::make_interactive(window);
        else
            (void)window_lifecycle::harden_overlay(window);
    }

}

std::string display_id(const shell::Monitor& monitor)
{
    return std::to_string(monitor.position.x) + ":" + std::to_string(monitor.position.y) + ":"
        + std::to_string(monitor.size.width) + ":" + std::to_string(monitor.size.height);
}

ScreenRect overlay_target(
    const shell::Window& window, const model::Settings& settings, const std::optional<ScreenRect>& game_rect)
{
    if (settings.overlayDisplay == "game" && game_rect)
        return *game_rect;
    auto monitors = window.available_monitors().value_or(std::vector<shell::Monitor> {});
    for (const auto& monitor : monitors) {
        if (display_id(monitor) == settings.overlayMonitor)
            return rect_of(monitor);
    }
    for (const auto& monitor : monitors) {
        if (monitor.position == shell::PhysicalPosition { 0, 0 })
            return rect_of(monitor);
    }
    if (!monitors.empty())
        return rect_of(monitors.front());
    return { 0, 0, 1920, 1080 };
}

bool overlay_wanted(const OverlayFlags& flags, const std::string& overlay_display)
{
    if (!flags.minimap_enabled || flags.tactical_open || flags.editing)
        return flags.minimap_enabled && flags.editing;
    if (overlay_display == "hidden")
        return false;
    if (overlay_display == "monitor")
        return flags.preview_active || flags.running;
    return flags.preview_active || (flags.running && flags.game_focused);
}

void update_overlay(const OverlayHost& host, const engine::Shared& engine, LoopState& state,
    const GameWindowTrack& game, OverlayPlacement& placement)
{
    OverlayFlags flags;
    flags.minimap_enabled = host.minimap_enabled;
    flags.tactical_open = engine->lock_taking_over()->tactical_open;
    flags.editing = state.overlay_editing;
    flags.preview_active = state.preview_active;
    flags.running = state.running;
    flags.game_focused = game.focused;
    const auto& settings = state.settings;

    if (!overlay_wanted(flags, settings.overlayDisplay)) {
        if (auto window = host.app.get_window("overlay"); window && placement.shown) {
            (void)window->hide();
            state.changed = true;
        }
        placement.shown = false;
        return;
    }

    auto window = host.app.get_window("overlay");
    if (!window) {
        placement.shown = false;
        placement.applied_editing.reset();
        auto created = window_lifecycle::ensure(host.app, "overlay");
        if (!created)
            return;
        window = *created;
    }
    auto target = overlay_target(*window, settings, game_rect(game, host.desktop));
    unsigned rows = settings.showTeam && host.team_rows ? host.team_rows() : 0;
    double scale = window->scale_factor().value_or(1.0);
    bool editing = state.overlay_editing;

    if (placement.applied_editing != editing || target != placement.target || settings.size != placement.size
        || rows != placement.team_rows || settings.overlayX != placement.offset_x
        || settings.overlayY != placement.offset_y || scale != placement.scale) {
        auto width = physical(settings.size + 20.0, scale);
        auto height = physical(settings.size + rows * 20.0 + 140.0, scale);
        (void)window->set_size(shell::PhysicalSize { width, height });

        std::int64_t x = settings.overlayX >= 0
            ? settings.overlayX
            : std::int64_t { target.width } - (std::int64_t { width } + 18);
        std::int64_t room_x = std::max<std::int64_t>(std::int64_t { target.width } - width, 0);
        x = x < 0 ? 0 : std::min(x, room_x);
        std::int64_t y = settings.overlayY >= 0 ? settings.overlayY : 18;
        std::int64_t room_y = std::max<std::int64_t>(std::int64_t { target.height } - height, 0);
        y = std::min(y, room_y);
        (void)window->set_position(
            shell::PhysicalPosition { saturate(target.x + x), saturate(target.y + y) });
        set_pointer_mode(*window, editing);

        placement.target = target;
        placement.size = settings.size;
        placement.team_rows = rows;
        placement.offset_x = settings.overlayX;
        placement.offset_y = settings.overlayY;
        placement.scale = scale;
    }
    if (!placement.shown) {
        (void)window->show();
        set_pointer_mode(*window, editing);
        state.changed = true;
    }
    placement.shown = true;
    placement.applied_editing = editing;
}

}
