#include "runtime/hotkeys.h"

#include "platform/game_window.h"
#include "platform/hotkey.h"
#include "tactical/tactical.h"

#include "base/json_value.h"

namespace runtime {

namespace {

    constexpr std::uint16_t kVkM = 0x4D;

    bool game_in_front(const platform::Desktop& desktop)
    {
        return platform::foreground_game(desktop).has_value();
    }

    bool feature_on(const HotkeyHost& host, std::string_view feature)
    {
        return !host.feature_enabled || host.feature_enabled(feature);
    }

    void read_pause_key(HotkeyMemory& memory, const engine::Shared& engine, const HotkeyHost& host)
    {
        std::string key;
        bool allowed = false;
        {
            auto state = engine->lock_taking_over();
            key = state->settings.pauseKey;
            allowed = state->running && !state->tactical_open;
        }
        auto held = platform::hotkey_held(host.keys, key);
        if (key != memory.key_text) {
            // A changed setting never toggles by itself.
            memory.key_text = key;
            memory.held = held.key_down;
            return;
        }
        if (!held.key_down) {
            memory.held = false;
            return;
        }
        bool press = allowed && !memory.held && held.modifiers_match;
        memory.held = true;
        if (!press || !game_in_front(host.desktop))
            return;
        bool toggled = false;
        {
            auto state = engine->lock_taking_over();
            if (state->running) {
                state->capture_paused = !state->capture_paused;
                state->resume_pending = true;
                state->status = state->capture_paused ? "status.capturePaused" : "status.resumingCapture";
                toggled = true;
            }
        }
        if (toggled)
            engine::emit_state(host.sink, engine);
    }

    void read_loot_key(HotkeyMemory& memory, const engine::Shared& engine, const HotkeyHost& host)
    {
        if (!feature_on(host, "raidLoot")) {
            if (host.loot.busy && host.loot.cancel_pending && host.loot.busy())
                host.loot.cancel_pending();
            return;
        }
        std::string key;
        bool tactical_open = false;
        {
            auto state = engine->lock_taking_over();
            key = state->settings.lootKey;
            tactical_open = state->tactical_open;
        }
        if (key.empty())
            return;
        auto held = platform::hotkey_held(host.keys, key);
        if (key != memory.key_text) {
            memory.key_text = key;
            memory.armed = false;
            memory.held = held.key_down;
            return;
        }
        if (held.key_down) {
            if (tactical_open)
                memory.armed = false;
            else if (!memory.held && held.modifiers_match && game_in_front(host.desktop))
                memory.armed = true;
        } else {
            if (memory.armed && !tactical_open && game_in_front(host.desktop))
                start_loot_review(engine, host);
            memory.armed = false;
        }
        memory.held = held.key_down;
    }

}

void read_m_key(HotkeyState& state, const engine::Shared& engine, const HotkeyHost& host)
{
    bool down = host.keys.key_down(kVkM);
    bool open = engine->lock_taking_over()->tactical_open;
    bool no_modifiers = true;
    for (auto modifier : { platform::kVkShift, platform::kVkControl, platform::kVkAlt,
             platform::kVkLeftWindows, platform::kVkRightWindows })
        no_modifiers = no_modifiers && !host.keys.key_down(modifier);
    if (down && !state.m_down && no_modifiers && !open && game_in_front(host.desktop)) {
        bool maps = !host.maps_enabled || host.maps_enabled();
        (void)tactical::open(engine, host.sink, maps, host.desktop);
    }
    state.m_down = down;
}

void read_hotkeys(HotkeyState& state, const engine::Shared& engine, const HotkeyHost& host)
{
    read_pause_key(state.pause, engine, host);
    read_loot_key(state.loot, engine, host);
}

void start_loot_review(const engine::Shared&, const HotkeyHost& host)
{
    if (host.loot.request_capture) {
        host.loot.request_capture();
        return;
    }
    // Without a loot module no watcher takes the request.
    std::string_view failure
        = feature_on(host, "raidLoot") ? "loot.failed" : "This feature is temporarily unavailable.";
    (void)host.sink.emit("loot-error", base::json::Value(std::string(failure)).dump());
}

}
