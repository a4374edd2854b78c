#pragma once

// The command layer's small commands: the snapshot, one catalogue map, closing to the tray, and
// the answers of the client configuration and client control. Each is a command body that the
// command table routes to.

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "engine/engine.h"
#include "engine/event_sink.h"
#include "shell/app.h"

#include <functional>
#include <string>
#include <string_view>

namespace commands {

using EngineState = base::Guarded<engine::Engine>;

// The Engine's events go to every window through the shell.
class AppEvents final : public engine::EventSink {
public:
    explicit AppEvents(shell::AppHandle app)
        : m_app(std::move(app))
    {
    }
    Result<void> emit(std::string_view event, std::string payload) override;

private:
    shell::AppHandle m_app;
};

// Broadcasts "compass-state". The caller must not hold the Engine lock.
void emit_state(const shell::AppHandle& app, const engine::Shared& engine);

// The one lock section of a command that changes the Engine: `change` edits it (its error ends the
// command with nothing changed or sent), the snapshot is taken while the lock is still held, then
// the lock is released, "compass-state" goes out and the snapshot is the answer. A poisoned lock
// answers `poisoned`.
Result<shell::RawJson> change_engine(const shell::AppHandle& app, const engine::Shared& engine,
    std::string_view poisoned, const std::function<Result<void>(engine::Engine&)>& change);

// The snapshot of the Engine, or "error.state" when its lock is poisoned.
Result<shell::RawJson> get_snapshot(const shell::Window& caller, const engine::Shared& engine);

// The catalogue map whose id equals `id` exactly, or null; "error.map" when the Engine lock is poisoned.
Result<shell::RawJson> get_map(
    const shell::Window& caller, const engine::Shared& engine, const std::string& id);

// Ends the program with `status`: through the event loop while it still takes the request, else
// at once.
void exit_program(const shell::AppHandle& app, int status);

// Saves the settings, then hides the main window; the program stays in the tray.
Result<void> close_app(const shell::Window& caller, const engine::Shared& engine);

Result<base::json::Value> client_config_command(const shell::Window& caller);
Result<shell::RawJson> client_control_command(const shell::Window& caller);

}
