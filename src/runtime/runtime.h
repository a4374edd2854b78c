#pragma once

// The runtime thread: every new game screenshot becomes the player's position, and the tracking
// status follows the game window; it presses the capture key, reads the M, pause and loot keys,
// places the overlay and the tactical map and releases hidden windows; every change reaches the
// windows as "compass-state".

#include "base/json_value.h"
#include "engine/engine.h"
#include "engine/event_sink.h"
#include "runtime/hotkeys.h"
#include "runtime/raid_reader_slot.h"
#include "shell/app.h"

#include <functional>
#include <memory>

namespace runtime {

// What the thread reaches of the modules set up before it; the setup sequence fills it.
struct Surroundings {
    // Where the thread's broadcasts go: every window, through the shell.
    std::shared_ptr<engine::EventSink> sink;
    LootHooks loot;
    // The overlay's squad rows, from the group session.
    std::function<unsigned()> team_rows;
    // Whether the scanner shows results, so its windows are kept.
    std::function<bool()> scanner_active;
    // The item scanner's per-pass step and its release of an idle scan engine; empty ones are
    // skipped.
    std::function<void()> scanner_tick;
    std::function<void()> release_idle;
};

// The thread body; never returns. In the self-test mode the passes leave out the scanner, the
// hotkeys, idle releases, pruning and key presses.
[[noreturn]] void run(shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot,
    Surroundings surroundings, bool self_test);

// Starts the runtime thread; it is never joined.
void start(shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot,
    Surroundings surroundings, bool self_test);

}
