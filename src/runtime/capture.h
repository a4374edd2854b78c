#pragma once

// Automatic capture: in the capture mode "automatic" the runtime thread presses the game's
// screenshot key every interval while the game is in front, and stops tracking with
// "error.captureTimeout" when presses keep succeeding without a screenshot arriving.

#include "base/error.h"
#include "base/result.h"
#include "engine/engine.h"
#include "engine/event_sink.h"
#include "model/settings.h"
#include "platform/desktop.h"
#include "runtime/screenshots.h"

#include <functional>
#include <optional>

namespace runtime {

struct CaptureSchedule {
    // No key press before this instant.
    Clock::time_point next_capture_at;
    // The first successful press of the current run of presses, moved on by every counted
    // screenshot; the time-out is measured from it.
    std::optional<Clock::time_point> progress_mark;
    bool seen_paused = false;
    double seen_interval = 0;
};

// What one capture step reads of its pass.
struct CaptureInputs {
    const model::Settings& settings;
    bool running = false;
    bool capture_paused = false;
    bool game_focused = false;
    // The game window of the pass's focus check.
    platform::WindowHandle game_window;
    bool self_test = false;
    std::uint64_t seen_revision = 0;
    // The tactical map's state as read right after the status step.
    bool tactical_open = false;
    // The loot module is waiting for or reading a screenshot of its own (or its state is unusable).
    bool loot_busy = false;
};

// Keeps the schedule in step with a pause toggled elsewhere and a changed interval; `changed` is
// set when the pause changed.
void upkeep_capture_schedule(CaptureSchedule& schedule, bool capture_paused, double interval_seconds,
    Clock::time_point now, bool& changed);

// After a change of the Engine's revision counter: the first press comes 150 ms later.
void restart_capture_schedule(CaptureSchedule& schedule, Clock::time_point now);

// A screenshot that counted while tracking runs.
inline void count_screenshot(CaptureSchedule& schedule, Clock::time_point now)
{
    schedule.progress_mark = now;
}

// Presses the capture key when it is due. Answers true when it stopped tracking on the time-out
// (it has broadcast then, and the pass ends).
bool capture_step(CaptureSchedule& schedule, const CaptureInputs& inputs, const engine::Shared& engine,
    engine::EventSink& sink, platform::Desktop& desktop, Clock::time_point now, bool& changed);

// The self-test of the pause toggle, all under one Engine lock, which leaves the Engine as it found
// it. Errors: "Pause test state unavailable", "Capture pause roundtrip failed".
Result<void> capture_pause_check(const engine::Shared& engine);

}
