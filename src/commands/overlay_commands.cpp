#include "commands/overlay_commands.h"

#include "base/result.h"
#include "client_control/policy.h"
#include "commands/app_commands.h"
#include "engine/settings_commit.h"
#include "platform/game_window.h"
#include "runtime/overlay.h"
#include "tactical/tactical.h"
#include "window_lifecycle/window_lifecycle.h"

#include <algorithm>

namespace commands {

namespace {

    std::unexpected<std::string> overlay_fail(std::string_view key)
    {
        return std::unexpected(std::string(key));
    }

    std::int32_t offset(std::int32_t position, std::int32_t origin)
    {
        return static_cast<std::int32_t>(
            std::clamp<std::int64_t>(std::int64_t { position } - origin, 0, kMaxOverlayOffset));
    }

    std::optional<runtime::ScreenRect> game_rect()
    {
        auto game = platform::find_game_window();
        if (!game)
            return std::nullopt;
        auto rect = platform::game_client_rect(*game);
        if (!rect)
            return std::nullopt;
        return runtime::ScreenRect { rect->x, rect->y, rect->width, rect->height };
    }

}

namespace {

    Result<shell::RawJson> start_overlay_edit(const shell::Window& caller, const engine::Shared& engine)
    {
        auto app = caller.app_handle();
        auto window = TRY(window_lifecycle::ensure(app, "overlay"));
        std::string snapshot;
        {
            auto locked = engine->lock();
            if (!locked)
                return overlay_fail("error.preview");
            (*locked)->overlay_editing = true;
            (*locked)->preview_until.reset();
            snapshot = engine::snapshot_json(**locked, engine::Clock::now());
        }
        if (!window.show())
            return overlay_fail("error.preview");
        TRY(window_lifecycle::make_interactive(window));
        emit_state(app, engine);
        return shell::RawJson { std::move(snapshot) };
    }

}

Result<shell::RawJson> set_overlay_editing(const shell::Window& caller, const engine::Shared& engine)
{
    // A failure of the task itself is the preview's error, like every other failure before the show.
    try {
        return start_overlay_edit(caller, engine);
    } catch (...) {
        return overlay_fail("error.preview");
    }
}

Result<shell::RawJson> finish_overlay_edit(const shell::Window& caller, const engine::Shared& engine)
{
    auto app = caller.app_handle();
    auto window = app.get_window("overlay");
    if (!window)
        return overlay_fail("error.preview");
    auto outer = window->outer_position();
    if (!outer)
        return overlay_fail("error.preview");
    auto road = app.state<engine::SettingsRoad>();
    if (!road)
        return overlay_fail("error.preview");
    std::string snapshot;
    {
        auto locked = engine->lock();
        if (!locked)
            return overlay_fail("error.preview");
        engine::Engine& state = **locked;
        if (!state.overlay_editing)
            return overlay_fail("error.preview");
        auto target = runtime::overlay_target(*window, state.settings, game_rect());
        model::Settings copy = state.settings;
        copy.overlayX = offset(outer->x, target.x);
        copy.overlayY = offset(outer->y, target.y);
        TRY(engine::commit_settings(state, std::move(copy), (*road)->place()));
        state.overlay_editing = false;
        snapshot = engine::snapshot_json(state, engine::Clock::now());
    }
    TRY(window_lifecycle::harden_overlay(*window));
    emit_state(app, engine);
    return shell::RawJson { std::move(snapshot) };
}

Result<shell::RawJson> set_tactical_open(
    const shell::Window& caller, const engine::Shared& engine, bool opened)
{
    auto app = caller.app_handle();
    AppEvents events(app);
    if (opened) {
        if (!client_control::maps_enabled())
            return overlay_fail(client_control::kUnavailable);
        TRY(tactical::open(engine, events, true));
    } else {
        tactical::close(app, engine, events, true);
    }
    auto locked = engine->lock();
    if (!locked)
        return overlay_fail("error.state");
    return shell::RawJson { engine::snapshot_json(**locked, engine::Clock::now()) };
}

Result<std::vector<DisplayEntry>> list_displays(const shell::Window& caller)
{
    auto primary = TRY(caller.primary_monitor());
    std::optional<std::string> primary_id;
    if (primary)
        primary_id = runtime::display_id(*primary);
    auto monitors = TRY(caller.available_monitors());
    std::vector<DisplayEntry> entries;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& monitor = monitors[i];
        DisplayEntry entry;
        entry.id = runtime::display_id(monitor);
        entry.name = monitor.name.empty() ? "Monitor " + std::to_string(i + 1) : monitor.name;
        entry.width = monitor.size.width;
        entry.height = monitor.size.height;
        entry.primary = entry.id == primary_id;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}
