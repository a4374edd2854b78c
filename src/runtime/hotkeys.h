#pragma once

// The keys the runtime thread reads itself, by state on every pass and never swallowed: M opens
// the tactical map, the pause key pauses and resumes automatic capture, the loot key starts a
// review of the end-of-raid inventory on its release.

#include "base/error.h"
#include "base/result.h"
#include "engine/engine.h"
#include "engine/event_sink.h"
#include "model/settings.h"
#include "platform/desktop.h"

#include <functional>
#include <string>

namespace runtime {

// What the loot module offers the loot key; filled at setup by the loot module. Empty members
// stand for a loot module that is not there.
struct LootHooks {
    // The loot module waits for or reads a screenshot of its own ("waiting", "analyzing"), or its
    // state is unusable; automatic capture holds off meanwhile.
    std::function<bool()> busy;
    // Starts a review: the loot module takes its own copy of the settings, queues the request for
    // its watcher and tells the windows ("loot-state", or "loot-error" with the error text).
    std::function<void()> request_capture;
    // Drops a waiting or running review; called when the feature "raidLoot" is switched off.
    std::function<void()> cancel_pending;
};

struct HotkeyMemory {
    // The hotkey text seen on the last pass.
    std::string key_text;
    // The main key was down on the last pass.
    bool held = false;
    // Loot key only: the key went down with the game in front and the map closed.
    bool armed = false;
};

struct HotkeyState {
    bool m_down = false;
    HotkeyMemory pause;
    HotkeyMemory loot;
};

struct HotkeyHost {
    engine::EventSink& sink;
    platform::Desktop& desktop;
    // The keyboard of this pass, read once for every key the pass tests.
    const platform::KeyState& keys;
    std::function<bool(std::string_view feature)> feature_enabled;
    std::function<bool()> maps_enabled;
    const LootHooks& loot;
};

// The M key: opens the map on its way down, with no modifier held, the game in front and the map
// closed. Its refusal is dropped.
void read_m_key(HotkeyState& state, const engine::Shared& engine, const HotkeyHost& host);

// The pause and loot keys of one pass.
void read_hotkeys(HotkeyState& state, const engine::Shared& engine, const HotkeyHost& host);

// The loot key's action: the loot module starts the review and tells the windows; without one,
// "loot-error" with the error text.
void start_loot_review(const engine::Shared& engine, const HotkeyHost& host);

}
