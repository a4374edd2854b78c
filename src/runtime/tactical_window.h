#pragma once

// The runtime thread's side of the tactical map: while the map is open its window is laid over the
// game's client area (or the primary monitor) with a margin, shown and activated; once a short
// grace has passed the map closes as soon as its window is not in front.

#include "engine/engine.h"
#include "engine/event_sink.h"
#include "platform/desktop.h"
#include "runtime/overlay.h"
#include "runtime/screenshots.h"
#include "shell/app.h"

namespace runtime {

struct TacticalPlacement {
    bool placed = false;
    bool shown = false;
    ScreenRect target;
    Clock::time_point focus_deadline;
};

struct TacticalHost {
    const shell::AppHandle& app;
    engine::EventSink& sink;
    platform::Desktop& desktop;
};

void update_tactical(const TacticalHost& host, const engine::Shared& engine, TacticalPlacement& placement,
    Clock::time_point now);

}
