#include "commands/app_commands.h"

#include "base/result.h"
#include "client_config/client_config.h"
#include "client_control/policy.h"
#include "engine/settings_commit.h"
#include "model/map_pack.h"

#include <cstdlib>
#include <optional>

namespace commands {

Result<void> AppEvents::emit(std::string_view event, std::string payload)
{
    return m_app.emit(std::string(event), shell::RawJson { std::move(payload) });
}

void emit_state(const shell::AppHandle& app, const engine::Shared& engine)
{
    AppEvents events(app);
    engine::emit_state(events, engine);
}

Result<shell::RawJson> change_engine(const shell::AppHandle& app, const engine::Shared& engine,
    std::string_view poisoned, const std::function<Result<void>(engine::Engine&)>& change)
{
    std::string snapshot;
    {
        auto locked = engine->lock();
        if (!locked)
            return std::unexpected(std::string(poisoned));
        TRY(change(**locked));
        snapshot = engine::snapshot_json(**locked, engine::Clock::now());
    }
    emit_state(app, engine);
    return shell::RawJson { std::move(snapshot) };
}

Result<shell::RawJson> get_snapshot(const shell::Window&, const engine::Shared& engine)
{
    // A shared lock: readers never change the Engine, so they need not wait for one another.
    auto locked = engine->read();
    if (!locked)
        return std::unexpected(std::string("error.state"));
    return shell::RawJson { engine::snapshot_json(**locked, engine::Clock::now()) };
}

Result<shell::RawJson> get_map(const shell::Window&, const engine::Shared& engine, const std::string& id)
{
    std::optional<model::MapPack> copy;
    {
        auto locked = engine->read();
        if (!locked)
            return std::unexpected(std::string("error.map"));
        if (const auto* map = model::find_map((*locked)->maps, id))
            copy = *map;
    }
    if (!copy)
        return shell::RawJson { "null" };
    return shell::RawJson { model::write_map_document(*copy) };
}

void exit_program(const shell::AppHandle& app, int status)
{
    if (!app.exit(status))
        std::quick_exit(status);
}

Result<void> close_app(const shell::Window& caller, const engine::Shared& engine)
{
    {
        auto road = caller.app_handle().state<engine::SettingsRoad>();
        if (!road)
            return std::unexpected(std::string("error.save"));
        auto locked = engine->lock();
        if (!locked)
            return std::unexpected(std::string("error.save"));
        if (auto saved = engine::commit_settings(**locked, (*locked)->settings, (*road)->place()); !saved)
            return saved;
    }
    // Hidden, the window comes back through the tray; without a tray it is minimised instead, so the
    // user can still reach it.
    bool tray = caller.app_handle().tray().reachable();
    if (!(tray ? caller.hide() : caller.minimize()))
        return std::unexpected(std::string("error.mainWindow"));
    return {};
}

Result<base::json::Value> client_config_command(const shell::Window&)
{
    return client_config::get_client_config();
}

Result<shell::RawJson> client_control_command(const shell::Window& caller)
{
    auto text = TRY(client_control::snapshot(caller.label()));
    return shell::RawJson { std::move(text) };
}

}
