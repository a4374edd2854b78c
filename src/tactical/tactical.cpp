#include "tactical/tactical.h"

#include "client_control/policy.h"
#include "platform/game_window.h"

namespace tactical {

Result<void> open(const engine::Shared& engine, engine::EventSink& sink, bool maps_enabled,
    const platform::Desktop& desktop)
{
    if (!maps_enabled)
        return base::error_message(std::string(client_control::kUnavailable));
    auto game = platform::foreground_game(desktop);
    {
        auto locked = engine->lock();
        if (!locked)
            return base::error_message("error.state");
        engine::Engine& state = **locked;
        if (!game && !state.test_mode)
            return base::error_message("error.mapFocus");
        if (game) {
            state.tactical_window = game->window;
            state.tactical_area = game->rect;
        } else {
            state.tactical_window.reset();
            state.tactical_area.reset();
        }
        state.tactical_open = true;
    }
    engine::emit_state(sink, engine);
    return {};
}

void close(const std::optional<shell::AppHandle>& app, const engine::Shared& engine, engine::EventSink& sink,
    bool focus_game, platform::Desktop& desktop)
{
    std::optional<platform::WindowHandle> game;
    {
        auto state = engine->lock_taking_over();
        state->tactical_open = false;
        game = std::exchange(state->tactical_window, std::nullopt);
    }
    if (app) {
        if (auto window = app->get_window("tactical")) {
            if (focus_game && game) {
                auto native = window->native_handle();
                if (native && desktop.foreground_window() == platform::WindowHandle { native->value }
                    && desktop.window_exists(*game))
                    desktop.set_foreground_window(*game);
            }
            (void)window->hide();
        }
    }
    engine::emit_state(sink, engine);
}

}
