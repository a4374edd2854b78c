#include "runtime/tactical_window.h"

#include "platform/game_window.h"
#include "tactical/tactical.h"
#include "window_lifecycle/window_lifecycle.h"

#include <cmath>
#include <limits>

namespace runtime {

namespace {

    constexpr auto kFocusGrace = std::chrono::milliseconds(450);
    constexpr std::int32_t kMinimumSide = 320;

    std::int32_t margin_of(const shell::Window& window)
    {
        auto scale = window.scale_factor();
        if (!scale)
            return 24;
        double margin = std::trunc(*scale * 24);
        if (!(margin > std::numeric_limits<std::int32_t>::min()))
            return std::numeric_limits<std::int32_t>::min();
        if (margin >= std::numeric_limits<std::int32_t>::max())
            return std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(margin);
    }

    ScreenRect primary_rect(const shell::Window& window)
    {
        auto primary = window.primary_monitor();
        if (!primary || !*primary)
            return { 0, 0, 1920, 1080 };
        const auto& monitor = **primary;
        return { monitor.position.x, monitor.position.y, static_cast<std::int32_t>(monitor.size.width),
            static_cast<std::int32_t>(monitor.size.height) };
    }

}

void update_tactical(const TacticalHost& host, const engine::Shared& engine, TacticalPlacement& placement,
    Clock::time_point now)
{
    bool open = false;
    std::optional<platform::WindowHandle> game;
    std::optional<platform::GameRect> area;
    {
        auto state = engine->lock_taking_over();
        open = state->tactical_open;
        game = state->tactical_window;
        area = state->tactical_area;
    }
    if (!open) {
        if (auto window = host.app.get_window("tactical"); window && placement.shown)
            (void)window->hide();
        placement.shown = false;
        return;
    }

    auto window = host.app.get_window("tactical");
    if (!window) {
        placement.placed = false;
        placement.shown = false;
        auto created = window_lifecycle::ensure(host.app, "tactical");
        if (!created)
            return;
        window = *created;
    }
    ScreenRect target
        = area ? ScreenRect { area->x, area->y, area->width, area->height } : primary_rect(*window);
    if (!placement.placed || target != placement.target) {
        std::int64_t margin = margin_of(*window);
        auto side = [&](std::int32_t length) {
            return static_cast<std::uint32_t>(std::max<std::int64_t>(length - 2 * margin, kMinimumSide));
        };
        (void)window->set_size(shell::PhysicalSize { side(target.width), side(target.height) });
        auto at = [&](std::int32_t origin) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(origin + margin,
                std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        };
        (void)window->set_position(shell::PhysicalPosition { at(target.x), at(target.y) });
        placement.target = target;
    }
    if (!placement.shown) {
        (void)window->show();
        window_lifecycle::ShellWindow card(*window);
        platform::activate_scanner_hover(card, game, false, host.desktop);
        placement.focus_deadline = now + kFocusGrace;
        placement.shown = true;
    } else if (now > placement.focus_deadline) {
        auto handle = window->native_handle();
        if (!handle || host.desktop.foreground_window() != platform::WindowHandle { handle->value }) {
            placement.shown = false;
            tactical::close(host.app, engine, host.sink, false, host.desktop);
        }
    }
    placement.placed = true;
}

}
