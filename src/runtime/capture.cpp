#include "runtime/capture.h"

#include "platform/key_press.h"

#include <algorithm>
#include <cmath>

namespace runtime {

namespace {

    constexpr auto kPauseDelay = std::chrono::milliseconds(100);
    constexpr auto kRestartDelay = std::chrono::milliseconds(150);
    constexpr auto kLootDelay = std::chrono::seconds(1);

    Clock::duration seconds(double value)
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
    }

    void put_off(CaptureSchedule& schedule, Clock::time_point now, Clock::duration delay)
    {
        schedule.progress_mark.reset();
        schedule.next_capture_at = now + delay;
    }

}

void upkeep_capture_schedule(CaptureSchedule& schedule, bool capture_paused, double interval_seconds,
    Clock::time_point now, bool& changed)
{
    if (capture_paused != schedule.seen_paused) {
        put_off(schedule, now, kPauseDelay);
        schedule.seen_paused = capture_paused;
        changed = true;
    }
    if (interval_seconds != schedule.seen_interval) {
        schedule.next_capture_at = now + seconds(interval_seconds);
        schedule.seen_interval = interval_seconds;
    }
}

void restart_capture_schedule(CaptureSchedule& schedule, Clock::time_point now)
{
    put_off(schedule, now, kRestartDelay);
}

bool capture_step(CaptureSchedule& schedule, const CaptureInputs& inputs, const engine::Shared& engine,
    engine::EventSink& sink, platform::Desktop& desktop, Clock::time_point now, bool& changed)
{
    bool possible = inputs.game_focused && inputs.running && !inputs.capture_paused && !inputs.tactical_open;
    if (inputs.loot_busy) {
        put_off(schedule, now, possible ? Clock::duration(kLootDelay) : Clock::duration(kPauseDelay));
        return false;
    }
    if (!inputs.running || inputs.capture_paused) {
        put_off(schedule, now, kPauseDelay);
        return false;
    }
    bool in_front = inputs.game_focused && !inputs.tactical_open;
    if (inputs.settings.captureMode != "automatic" || inputs.self_test) {
        if (!in_front)
            put_off(schedule, now, kPauseDelay);
        return false;
    }
    if (!in_front) {
        put_off(schedule, now, kPauseDelay);
        return false;
    }
    if (now < schedule.next_capture_at)
        return false;

    bool timed_out = false;
    {
        auto locked = engine->lock_taking_over();
        engine::Engine& state = *locked;
        if (!state.running || state.capture_paused || state.settings.captureMode != "automatic"
            || state.tactical_open || state.revision != inputs.seen_revision)
            return false;

        double interval = inputs.settings.intervalSeconds;
        auto limit = seconds(std::max(3 * interval, 5.0));
        if (schedule.progress_mark && now - *schedule.progress_mark > limit) {
            state.running = false;
            ++state.revision;
            state.status = "error.captureTimeout";
            timed_out = true;
        } else {
            // Pressed under the Engine lock, so a stop made meanwhile is never followed by a press.
            auto pressed = platform::press_hotkey(inputs.game_window, inputs.settings.captureKey, desktop);
            if (pressed) {
                if (!schedule.progress_mark)
                    schedule.progress_mark = now;
                if (!state.position)
                    state.status = "status.waitingFix";
            } else {
                state.status = pressed.error();
            }
            schedule.next_capture_at = now + seconds(interval);
            changed = true;
        }
    }
    if (timed_out)
        engine::emit_state(sink, engine);
    return timed_out;
}

Result<void> capture_pause_check(const engine::Shared& engine)
{
    auto locked = engine->lock();
    if (!locked)
        return base::error_message("Pause test state unavailable");
    engine::Engine& state = **locked;
    const bool was_running = state.running;
    const bool was_paused = state.capture_paused;
    const bool was_pending = state.resume_pending;
    const std::string was_status = state.status;
    const std::uint64_t count = state.capture_count;
    const std::uint64_t revision = state.revision;
    const bool had_position = state.position.has_value();
    std::optional<std::uint64_t> observed_at;
    if (state.position)
        observed_at = state.position->observedAt;

    state.running = true;
    state.capture_paused = true;
    state.resume_pending = true;
    state.status = "status.capturePaused";

    // The pause key's toggle while tracking runs.
    state.capture_paused = false;
    state.resume_pending = true;
    state.status = "status.resumingCapture";
    bool check_a = state.running && !state.capture_paused && state.settings.captureMode == "automatic"
        && state.resume_pending;

    // What a counted screenshot does to a pending resume.
    state.resume_pending = false;
    state.status = state.capture_paused ? "status.capturePaused" : "status.tracking";
    bool check_b = !state.capture_paused && !state.resume_pending;

    std::optional<std::uint64_t> observed_after;
    if (state.position)
        observed_after = state.position->observedAt;
    bool check_c = state.capture_count == count && state.revision == revision
        && state.position.has_value() == had_position && observed_after == observed_at;

    state.running = was_running;
    state.capture_paused = was_paused;
    state.resume_pending = was_pending;
    state.status = was_status;
    if (!check_a || !check_b || !check_c)
        return base::error_message("Capture pause roundtrip failed");
    return {};
}

}
