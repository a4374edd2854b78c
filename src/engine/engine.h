#pragma once

// The central application state: one Engine behind one lock, shared by every thread that reads or
// changes it, and the snapshot of it that every window receives as "compass-state".

#include "base/guarded.h"
#include "base/json.h"
#include "engine/event_sink.h"
#include "model/map_pack.h"
#include "model/position.h"
#include "model/raid_intel.h"
#include "model/settings.h"
#include "platform/desktop.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace engine {

using Clock = std::chrono::steady_clock;

struct Engine {
    // The game window that the tactical map was opened over, and its client area then.
    std::optional<platform::WindowHandle> tactical_window;
    std::optional<platform::GameRect> tactical_area;
    std::optional<model::Position> position;
    model::RaidIntel raid;
    model::Settings settings;
    // The built-in catalogue; never changes while the program runs.
    std::vector<model::MapPack> maps;
    std::string status = "status.ready";
    // The registered stop shortcut; empty while none is registered.
    std::string stop_shortcut;
    std::optional<Clock::time_point> preview_until;
    std::uint64_t capture_count = 0;
    std::uint64_t test_started_at = 0;
    // Change counter of the tracking state, for threads that must notice changes made elsewhere.
    std::uint64_t revision = 0;
    std::uint64_t map_revision = 0;
    bool running = false;
    bool capture_paused = false;
    // The pause was toggled and no new fix has been applied since.
    bool resume_pending = false;
    bool game_focused = false;
    bool game_detected = false;
    bool test_mode = false;
    bool tactical_open = false;
    bool overlay_editing = false;
};

// The Engine behind its one lock, held by reference count. The lock is not re-entrant.
using Shared = std::shared_ptr<base::Guarded<Engine>>;

Shared share(Engine engine);

// What `take` reads from the settings of the shared Engine, or nothing when there is none or its
// lock is poisoned.
template <typename Take>
auto read_settings(const Shared& engine, Take take)
    -> std::optional<std::invoke_result_t<Take, const model::Settings&>>
{
    if (!engine)
        return std::nullopt;
    auto shared = engine->read();
    if (!shared)
        return std::nullopt;
    return take((*shared)->settings);
}

// One catalogue map as the windows list it.
struct MapSummary {
    std::string id;
    std::string name;
    std::vector<model::Floor> floors;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<MapSummary>("struct MapSummary", field("id", &MapSummary::id),
            field("name", &MapSummary::name), field("floors", &MapSummary::floors));
    }
};

// The view of the Engine that the windows get: a copy that owns its texts and lists.
struct EngineSnapshot {
    bool capturePaused = false;
    model::RaidIntel raid;
    model::Settings settings;
    bool running = false;
    bool gameFocused = false;
    bool gameDetected = false;
    std::string status;
    std::optional<model::Position> position;
    std::uint64_t captureCount = 0;
    std::vector<MapSummary> maps;
    bool overlayPreview = false;
    bool testMode = false;
    std::uint64_t testStartedAt = 0;
    bool tacticalOpen = false;
    bool overlayEditing = false;
    std::uint64_t mapRevision = 0;
    std::string stopShortcut;

    // The snapshot as one compact JSON object.
    std::string to_json() const;

    static constexpr auto json_record()
    {
        using base::json::field;
        using S = EngineSnapshot;
        return base::json::record<S>("struct EngineSnapshot", field("capturePaused", &S::capturePaused),
            field("raid", &S::raid), field("settings", &S::settings), field("running", &S::running),
            field("gameFocused", &S::gameFocused), field("gameDetected", &S::gameDetected),
            field("status", &S::status), field("position", &S::position),
            field("captureCount", &S::captureCount), field("maps", &S::maps),
            field("overlayPreview", &S::overlayPreview), field("testMode", &S::testMode),
            field("testStartedAt", &S::testStartedAt), field("tacticalOpen", &S::tacticalOpen),
            field("overlayEditing", &S::overlayEditing), field("mapRevision", &S::mapRevision),
            field("stopShortcut", &S::stopShortcut));
    }
};

inline constexpr std::string_view kStateEvent = "compass-state";

// The caller holds the lock. overlayPreview is true only while the preview deadline lies after `now`.
EngineSnapshot snapshot(const Engine& engine, Clock::time_point now);
EngineSnapshot snapshot(const Engine& engine);

// The JSON text of snapshot(engine, now), written without the copy. The caller holds the lock.
std::string snapshot_json(const Engine& engine, Clock::time_point now);

// Takes the lock, writes the snapshot and hands it to the sink as "compass-state" while still
// holding it, so broadcasts never interleave and each payload is one consistent state. Nothing is
// sent when the lock is poisoned; a failure to write or deliver is dropped. The caller must not
// hold the lock.
void emit_state(EventSink& sink, const Shared& engine);

// After a map change while tracking runs: clears the pending resume and shows whether capture is
// paused.
void set_tracking_status(Engine& engine);

// Navigation back to the nearest exit, without a chosen exit or automatic extraction. Nothing is saved.
void reset_navigation(Engine& engine);

// The map tracking may start on: the first catalogue map whose id equals `map_id` byte for byte and
// that is not a demo map; nullptr when there is none.
const model::MapPack* find_selected_map(std::span<const model::MapPack> maps, std::string_view map_id);

}
