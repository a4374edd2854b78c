#include "commands/tracking_commands.h"

#include "base/clock.h"
#include "base/result.h"
#include "client_control/policy.h"
#include "commands/app_commands.h"
#include "engine/folder.h"
#include "engine/settings_commit.h"

namespace commands {

namespace {

    std::unexpected<std::string> tracking_fail(std::string_view key)
    {
        return std::unexpected(std::string(key));
    }

    // Stopping resets navigation and stores it; a failed write must not keep tracking running, so
    // it is only logged.
    void reset_and_store_navigation(const shell::AppHandle& app, engine::Engine& engine)
    {
        engine::reset_navigation(engine);
        auto road = app.state<engine::SettingsRoad>();
        if (!road)
            return;
        const auto& place = (*road)->place();
        if (auto saved = engine::commit_settings(engine, engine.settings, place); !saved)
            place.log(
                "settings: stopping kept going although the settings could not be written: " + saved.error());
    }

    // What every start and stop does besides its own steps.
    void switch_tracking(engine::Engine& engine, bool running)
    {
        engine.capture_paused = false;
        engine.resume_pending = false;
        engine.running = running;
        engine.test_mode = false;
        engine.preview_until.reset();
        ++engine.revision;
    }

}

Result<shell::RawJson> set_running(const shell::Window& caller, const engine::Shared& engine, bool running)
{
    auto app = caller.app_handle();
    return change_engine(app, engine, "error.start", [&](engine::Engine& state) -> Result<void> {
        if (running) {
            if (!client_control::enabled("tracking"))
                return tracking_fail(client_control::kUnavailable);
            if (auto valid = model::Settings::validate(state.settings); !valid)
                return valid;
            TRY(engine::check_folder(state.settings.folder));
            if (!engine::find_selected_map(state.maps, state.settings.mapId))
                return tracking_fail("error.map");
            state.position.reset();
            state.raid = model::RaidIntel {};
            state.capture_count = 0;
            state.status = "status.waitingGame";
        } else {
            state.raid = model::RaidIntel {};
            reset_and_store_navigation(app, state);
            state.status = "status.stopped";
        }
        switch_tracking(state, running);
        return {};
    });
}

Result<void> preview_overlay(const shell::Window& caller, const engine::Shared& engine)
{
    auto previewed = change_engine(
        caller.app_handle(), engine, "error.preview", [](engine::Engine& state) -> Result<void> {
            if (state.running)
                return tracking_fail("error.stopFirst");
            // Each call starts the preview anew; calls do not add up.
            state.preview_until = engine::Clock::now() + kPreviewLength;
            return {};
        });
    if (!previewed)
        return std::unexpected(std::move(previewed.error()));
    return {};
}

Result<shell::RawJson> set_test_mode(const shell::Window& caller, const engine::Shared& engine, bool enabled)
{
    return change_engine(
        caller.app_handle(), engine, "error.preview", [&](engine::Engine& state) -> Result<void> {
            if (enabled && state.running)
                return tracking_fail("error.stopFirst");
            state.test_mode = enabled;
            state.test_started_at = now_ms();
            state.preview_until.reset();
            return {};
        });
}

void on_stop_shortcut(const shell::AppHandle& app, const std::string&, shell::ShortcutState pressed)
{
    if (pressed != shell::ShortcutState::pressed)
        return;
    auto engine = app.state<EngineState>();
    if (!engine)
        return;
    if (auto locked = (*engine)->lock()) {
        engine::Engine& state = **locked;
        state.raid = model::RaidIntel {};
        reset_and_store_navigation(app, state);
        switch_tracking(state, false);
        state.tactical_open = false;
        state.status = "status.stopped";
    }
    // Sends nothing when the lock is poisoned.
    emit_state(app, *engine);
}

}
