#include "engine/start.h"

#include "engine/folder.h"
#include "engine/resume.h"
#include "platform/game_window.h"

#include <algorithm>
#include <system_error>

namespace engine {

namespace {

    bool selectable_exit(const model::MapPack& map, std::string_view id, std::string_view character)
    {
        return std::ranges::any_of(map.pois, [&](const model::Poi& poi) {
            return poi.id == id && (poi.kind == "exit" || poi.kind == "transit")
                && (!poi.faction || *poi.faction == "shared" || *poi.faction == character);
        });
    }

    bool has_floor(const model::MapPack& map, std::string_view id)
    {
        return std::ranges::any_of(map.floors, [&](const model::Floor& floor) { return floor.id == id; });
    }

    void discard(const std::filesystem::path& path)
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

    // The record is used at most once, so a record that cannot be removed is not used at all.
    bool consume(const std::filesystem::path& path)
    {
        std::error_code error;
        return std::filesystem::remove(path, error) && !error;
    }

    bool matches_settings(const Resume& record, const model::Settings& settings)
    {
        return record.map_id == settings.mapId && record.folder == settings.folder
            && record.character == settings.character && record.game_mode == settings.gameMode;
    }

    std::string initial_status(const Engine& engine)
    {
        if (engine.capture_paused)
            return "status.capturePaused";
        if (engine.running && engine.resume_pending)
            return "status.resumingCapture";
        if (engine.running && engine.position)
            return "status.tracking";
        if (engine.running)
            return "status.waitingFix";
        return "status.ready";
    }

}

void reconcile_settings(model::Settings& settings, std::span<const model::MapPack> maps)
{
    const model::MapPack* map = model::find_map(maps, settings.mapId);
    if (!map) {
        settings.mapId = "customs";
        settings.selectedExit.reset();
        settings.floor.reset();
        map = model::find_map(maps, settings.mapId);
    }
    if (settings.selectedExit && !(map && selectable_exit(*map, *settings.selectedExit, settings.character)))
        settings.selectedExit.reset();
    if (settings.floor && !(map && has_floor(*map, *settings.floor)))
        settings.floor.reset();
}

Engine make_engine(
    model::Settings settings, std::vector<model::MapPack> maps, const platform::Desktop& desktop)
{
    reconcile_settings(settings, maps);
    // A switch of the front-end only: pruning never reads it, and the settings in force hold it on.
    settings.cleanup = true;
    Engine engine;
    engine.settings = std::move(settings);
    engine.maps = std::move(maps);
    engine.game_detected = platform::find_game_window(desktop).has_value();
    return engine;
}

Restored restore_from_resume(Engine& engine, const ResumeSource& source, std::string_view version,
    std::uint64_t now_ms, const platform::Desktop& desktop)
{
    if (!source.path)
        return { RestoreOutcome::no_path };
    const auto& path = *source.path;
    auto bytes = source.read ? source.read(path) : std::nullopt;
    if (!bytes)
        return { RestoreOutcome::no_record };

    auto record = Resume::from_text(*bytes);
    if (!record) {
        discard(path);
        return { RestoreOutcome::unreadable };
    }
    const std::uint64_t age = now_ms > record->saved_at ? now_ms - record->saved_at : 0;
    if (record->schema != kResumeSchema || age > kResumeMaxAgeMs) {
        discard(path);
        return { RestoreOutcome::stale };
    }
    // Kept: the version it was saved for may still start within the age limit and use it.
    if (record->version != version)
        return { RestoreOutcome::other_version };
    if (!consume(path))
        return { RestoreOutcome::not_consumed };

    if (!matches_settings(*record, engine.settings) || !model::Settings::validate(engine.settings))
        return { RestoreOutcome::inconsistent };
    if (record->running && !check_folder(engine.settings.folder))
        return { RestoreOutcome::inconsistent };

    const bool running = record->running;
    engine.running = running;
    engine.capture_paused = running && record->paused;
    engine.resume_pending = running && record->resume_pending;
    engine.raid = std::move(record->raid);
    engine.position = std::move(record->position);
    engine.capture_count = record->captures;
    engine.test_mode = !running && record->test_mode;
    engine.test_started_at = record->test_started_at;
    engine.tactical_open = record->tactical_open;
    if (auto game = platform::foreground_game(desktop)) {
        engine.tactical_window = game->window;
        engine.tactical_area = game->rect;
    }
    engine.status = initial_status(engine);
    return { RestoreOutcome::restored, std::move(record->group) };
}

Started start_engine(StartInputs inputs)
{
    const platform::Desktop& desktop = inputs.desktop ? *inputs.desktop : platform::system_desktop();
    Engine engine = make_engine(std::move(inputs.settings), std::move(inputs.maps), desktop);
    Restored restored { RestoreOutcome::skipped };
    if (!inputs.self_test)
        restored = restore_from_resume(engine, inputs.resume, inputs.version, inputs.now_ms, desktop);
    return { share(std::move(engine)), std::move(restored) };
}

}
