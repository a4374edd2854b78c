#pragma once

// The runtime thread: every new game screenshot becomes the player's position, and the tracking
// status follows the game window; every change reaches the windows as "compass-state".

#include "engine/engine.h"
#include "runtime/raid_reader_slot.h"
#include "shell/app.h"

#include <memory>

namespace runtime {

// The thread body; never returns. In the self-test mode the passes leave out the scanner, the
// hotkeys, idle releases, pruning and key presses.
[[noreturn]] void run(
    shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot, bool self_test);

// Starts the runtime thread; it is never joined.
void start(shell::AppHandle app, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot, bool self_test);

// The overlay's squad rows: the group state's team rows, read under the Groups lock; 0 before the
// group session exists.
int team_rows(const shell::AppHandle& app);

}
