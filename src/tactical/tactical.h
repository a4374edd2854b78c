#pragma once

// The tactical map's open and closed state in the Engine. Opening records the game window in
// front and its client area, so the runtime thread can lay the window over it; closing hides the
// window and can hand the foreground back to the game. Both tell every window by "compass-state";
// neither creates or places the window.

#include "base/error.h"
#include "base/result.h"
#include "engine/engine.h"
#include "engine/event_sink.h"
#include "platform/desktop.h"
#include "shell/app.h"

#include <optional>

namespace tactical {

// Errors: "This feature is temporarily unavailable." (the maps page is off), "error.mapFocus" (the
// game is not in front and test mode is off), "error.state" (poisoned Engine lock); each leaves
// everything as it was. Any thread; the caller must not hold the Engine lock.
Result<void> open(const engine::Shared& engine, engine::EventSink& sink, bool maps_enabled,
    const platform::Desktop& desktop = platform::system_desktop());

// Never fails. With `focus_game`, the game gets the foreground back when the map's window had it.
// `app` is the shell whose window "tactical" is hidden; without one only the Engine changes. Any
// thread, the main thread included.
void close(const std::optional<shell::AppHandle>& app, const engine::Shared& engine, engine::EventSink& sink,
    bool focus_game, platform::Desktop& desktop = platform::system_desktop());

}
