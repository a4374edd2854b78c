#pragma once

// The runtime thread's loop, one pass at a time, so that tests can drive passes with their own
// clock and desktop. `runtime::run` paces these passes forever.

#include "engine/engine.h"
#include "engine/event_sink.h"
#include "model/settings.h"
#include "platform/desktop.h"
#include "runtime/capture.h"
#include "runtime/hotkeys.h"
#include "runtime/overlay.h"
#include "runtime/raid_reader_slot.h"
#include "runtime/screenshots.h"
#include "runtime/tactical_window.h"
#include "runtime/window_release.h"
#include "shell/app.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace runtime {

inline constexpr auto kGamePace = std::chrono::milliseconds(25);
inline constexpr auto kIdlePace = std::chrono::milliseconds(100);

// The Engine revision for which the loop last restarted its folder watch. The test console
// registers it, so that a test writes its screenshots only once the watch can see them: files
// already there at a restart count as the user's own.
struct WatchProgress {
    static constexpr std::uint64_t kNone = ~std::uint64_t { 0 };
    std::atomic<std::uint64_t> followed { kNone };
};

// What the loop reaches outside itself.
struct Host {
    engine::EventSink* sink = nullptr;
    platform::Desktop* desktop = nullptr;
    // The client-control feature switch and the "maps" page.
    std::function<bool(std::string_view feature)> feature_enabled;
    std::function<bool()> maps_enabled;
    // The monotonic clock.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The item scanner's per-pass step and its release of an idle scan engine; empty ones are
    // skipped.
    std::function<void()> scanner_tick;
    std::function<void()> release_idle;
    // Whether the scanner shows results, so its windows are needed; empty without a scanner.
    std::function<bool()> scanner_active;
    // The overlay's squad rows, from the group session; empty without one.
    std::function<unsigned()> team_rows;
    LootHooks loot;
    // Where the screenshot arrivals are written down across starts; empty keeps them in memory.
    std::filesystem::path arrivals_file;
    // The shell whose windows the overlay, tactical and release steps look after; without one
    // those steps are left out.
    std::optional<shell::AppHandle> app;
    bool self_test = false;
};

struct GameWindowTrack {
    // The game window was the foreground window at the last focus check.
    bool focused = false;
    platform::WindowHandle focus_handle;
    platform::GameRect client_rect;
    // A game window is known to exist.
    bool known = false;
    platform::WindowHandle known_handle;
    Clock::time_point last_focus_check;
    Clock::time_point last_presence_check;
};

struct LoopState {
    bool self_test = false;
    // The loop's own copy of the Engine's settings.
    model::Settings settings;
    std::optional<std::uint64_t> seen_revision;
    std::uint64_t pass_revision = 0;
    bool running = false;
    bool capture_paused = false;
    bool overlay_editing = false;
    bool preview_active = false;
    // Something the windows show changed during this pass.
    bool changed = false;
    Clock::time_point last_idle_release;
    GameWindowTrack game_window;
};

// Follows the game window: the foreground at most every 100 ms, its presence at most every 1 s.
void track_game_window(GameWindowTrack& track, const platform::Desktop& desktop, Clock::time_point now);

// Shows in the Engine whether the game is in front or known and, while tracking runs, what it
// waits for. Sets `changed` when any of that differs.
void update_status(engine::Engine& engine, const GameWindowTrack& track, bool& changed);

class Loop {
public:
    Loop(Host host, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot);

    // One pass without its pause.
    void pass();
    // The pause before the next pass: short while a game window is known.
    Clock::duration pace() const;

    const LoopState& state() const { return m_state; }
    const FolderWatchState& folder() const { return m_folder; }
    const ScreenshotWatch& watch() const { return m_watch; }
    const CaptureSchedule& capture() const { return m_capture; }

private:
    void feature_gate();
    void read_engine(Clock::time_point now);
    void idle_release(Clock::time_point now);
    void follow_revision(Clock::time_point now);
    void maps_page();
    void keys_and_map(Clock::time_point now);
    HotkeyHost hotkey_host(const platform::KeyState& keys);

    Host m_host;
    engine::Shared m_engine;
    std::shared_ptr<RaidReaderSlot> m_slot;
    LoopState m_state;
    FolderWatchState m_folder;
    ScreenshotWatch m_watch;
    CaptureSchedule m_capture;
    HotkeyState m_hotkeys;
    TacticalPlacement m_tactical;
    OverlayPlacement m_overlay;
    HiddenSince m_hidden_since;
};

}
