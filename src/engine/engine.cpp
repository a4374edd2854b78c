#include "engine/engine.h"

#include <atomic>

namespace engine {

Shared share(Engine engine) { return std::make_shared<base::Guarded<Engine>>(std::move(engine)); }

namespace {

    // A large document grown by doubling spends most of its time in fresh pages and copies; the
    // last payload's size is a close guess for the next one.
    std::atomic<std::size_t> g_last_payload_size { 0 };

    std::string reserved_payload()
    {
        std::string out;
        out.reserve(g_last_payload_size.load(std::memory_order_relaxed) + 1024);
        return out;
    }

    void remember_payload_size(const std::string& out)
    {
        g_last_payload_size.store(out.size(), std::memory_order_relaxed);
    }

    bool previewing(const Engine& engine, Clock::time_point now)
    {
        return engine.preview_until && *engine.preview_until > now;
    }

    void flag(base::json::Writer& w, std::string_view key, bool value)
    {
        w.key(key);
        w.boolean(value);
    }

    void count(base::json::Writer& w, std::string_view key, std::uint64_t value)
    {
        w.key(key);
        w.number(value);
    }

}

std::string EngineSnapshot::to_json() const
{
    std::string out = reserved_payload();
    base::json::write(out, *this);
    remember_payload_size(out);
    return out;
}

std::string snapshot_json(const Engine& engine, Clock::time_point now)
{
    // The same document as snapshot(engine, now).to_json(), written straight from the Engine: the
    // broadcast runs under the lock, and copying a large settings document first would double its cost.
    namespace json = base::json;
    std::string out = reserved_payload();
    json::Writer w(out);
    w.begin_object();
    flag(w, "capturePaused", engine.capture_paused);
    model::RaidIntel::serialize(w, engine.raid);
    w.key("settings");
    json::Codec<model::Settings>::write(w, engine.settings);
    flag(w, "running", engine.running);
    flag(w, "gameFocused", engine.game_focused);
    flag(w, "gameDetected", engine.game_detected);
    w.key("status");
    w.string(engine.status);
    model::Position::serialize(w, engine.position);
    count(w, "captureCount", engine.capture_count);
    model::MapPack::write_summaries(w, engine.maps);
    flag(w, "overlayPreview", previewing(engine, now));
    flag(w, "testMode", engine.test_mode);
    count(w, "testStartedAt", engine.test_started_at);
    flag(w, "tacticalOpen", engine.tactical_open);
    flag(w, "overlayEditing", engine.overlay_editing);
    count(w, "mapRevision", engine.map_revision);
    w.key("stopShortcut");
    w.string(engine.stop_shortcut);
    w.end_object();
    remember_payload_size(out);
    return out;
}

EngineSnapshot snapshot(const Engine& engine, Clock::time_point now)
{
    EngineSnapshot view;
    view.capturePaused = engine.capture_paused;
    view.raid = engine.raid;
    view.settings = engine.settings;
    view.running = engine.running;
    view.gameFocused = engine.game_focused;
    view.gameDetected = engine.game_detected;
    view.status = engine.status;
    view.position = engine.position;
    view.captureCount = engine.capture_count;
    view.maps.reserve(engine.maps.size());
    for (const auto& map : engine.maps)
        view.maps.push_back({ map.id, map.name, map.floors });
    view.overlayPreview = previewing(engine, now);
    view.testMode = engine.test_mode;
    view.testStartedAt = engine.test_started_at;
    view.tacticalOpen = engine.tactical_open;
    view.overlayEditing = engine.overlay_editing;
    view.mapRevision = engine.map_revision;
    view.stopShortcut = engine.stop_shortcut;
    return view;
}

EngineSnapshot snapshot(const Engine& engine) { return snapshot(engine, Clock::now()); }

void emit_state(EventSink& sink, const Shared& engine)
{
    if (!engine)
        return;
    auto locked = engine->lock();
    if (!locked)
        return;
    // Caught while the guard is still held: a failed broadcast changed nothing, so it must not mark
    // the lock as poisoned on its way out.
    try {
        std::string payload = snapshot_json(**locked, Clock::now());
        (void)sink.emit(kStateEvent, std::move(payload));
    } catch (...) {
    }
}

void set_tracking_status(Engine& engine)
{
    engine.resume_pending = false;
    engine.status = engine.capture_paused ? "status.capturePaused" : "status.tracking";
}

void reset_navigation(Engine& engine)
{
    engine.settings.navigationMode = "exit";
    engine.settings.selectedExit.reset();
    engine.settings.autoExtract = false;
}

const model::MapPack* find_selected_map(std::span<const model::MapPack> maps, std::string_view map_id)
{
    for (const auto& map : maps) {
        if (map.id == map_id && !map.demo)
            return &map;
    }
    return nullptr;
}

}
