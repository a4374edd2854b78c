#include "main/settings_command.h"

#include "engine/folder.h"
#include "main/app_commands.h"
#include "main/setup.h"
#include "platform/hotkey.h"
#include "scanner/scanner.h"
#include "settings_store/settings_store.h"

#include <algorithm>

namespace main {

namespace {

    std::unexpected<std::string> settings_fail(std::string_view key)
    {
        return std::unexpected(std::string(key));
    }

    // Pins lie on a catalogue map, inside its bounds, on one of its floors.
    bool pins_fit(const model::Settings& settings, std::span<const model::MapPack> maps)
    {
        for (const auto& pin : settings.pins) {
            const auto* map = model::find_map(maps, pin.mapId);
            if (!map)
                return false;
            if (pin.x < map->bounds[0] || pin.x > map->bounds[2] || pin.z < map->bounds[1]
                || pin.z > map->bounds[3])
                return false;
            if (pin.floor && std::ranges::none_of(map->floors, [&](const auto& floor) {
                    return floor.id == *pin.floor;
                }))
                return false;
        }
        return true;
    }

    // The empty intel of a raid of which nothing has been seen.
    void clear_raid(engine::Engine& engine) { engine.raid = model::RaidIntel {}; }

}

Result<model::Settings> merge_fields(const model::Settings& current, const model::Settings& sent,
    const std::optional<std::vector<std::string>>& fields)
{
    if (!fields)
        return sent;
    if (fields->size() > kMaxSavedFields)
        return settings_fail("error.save");
    auto merged = model::Settings::to_value(current);
    auto theirs = model::Settings::to_value(sent);
    if (!merged || !theirs)
        return settings_fail("error.save");
    for (const auto& name : *fields) {
        auto slot = merged->find(name);
        if (slot == merged->end())
            return settings_fail("error.save");
        auto given = theirs->find(name);
        *slot = given != theirs->end() ? *given : base::json::Value();
    }
    auto read = model::Settings::from_value(*merged);
    if (!read)
        return settings_fail("error.save");
    return read;
}

void keep_quests_per_mode(const model::Settings& old, model::Settings& candidate, bool quests_changed)
{
    auto by_mode = old.quests.activeByMode;
    by_mode[old.gameMode] = old.quests.active;
    for (const auto& [mode, active] : candidate.quests.activeByMode)
        by_mode[mode] = active;
    if (candidate.gameMode != old.gameMode) {
        if (!quests_changed) {
            auto stored = by_mode.find(candidate.gameMode);
            candidate.quests.active = stored != by_mode.end() ? stored->second : model::TextList {};
        }
        candidate.quests.trackedObjective.reset();
        candidate.quests.trackedLocation.reset();
    }
    by_mode[candidate.gameMode] = candidate.quests.active;
    candidate.quests.activeByMode = std::move(by_mode);
}

Result<shell::RawJson> save_settings(const shell::Window& caller, const engine::Shared& engine,
    const model::Settings& settings, const std::optional<std::vector<std::string>>& fields,
    const std::optional<model::QuestProgress>& expected_quests)
{
    auto app = caller.app_handle();
    auto place = settings_place(app);
    // Copied before the Engine lock: the scanner's lock is never taken inside it.
    auto scanner_config = scanner::enabled_config(app);
    std::string snapshot;
    {
        auto locked = engine->lock();
        if (!locked)
            return settings_fail("error.save");
        engine::Engine& state = **locked;
        const model::Settings& old = state.settings;

        auto named = fields;
        if (expected_quests) {
            if (!fields || *fields != std::vector<std::string> { "quests" })
                return settings_fail("error.save");
            if (old.quests != *expected_quests) {
                // A success answer, so the front-end reloads what another edit stored meanwhile.
                place.log("settings: save_settings dropped: the quests changed since the window read them");
                return shell::RawJson { engine::snapshot_json(state, engine::Clock::now()) };
            }
        }
        bool quests_changed = !named || std::ranges::find(*named, "quests") != named->end();
        auto merged = merge_fields(old, settings, named);
        if (!merged)
            return std::unexpected(std::move(merged.error()));
        model::Settings candidate = std::move(*merged);
        keep_quests_per_mode(old, candidate, quests_changed);

        if (auto valid = model::Settings::validate(candidate); !valid)
            return std::unexpected(valid.error());
        if (scanner_config) {
            if (auto fits = scanner_config->validate(candidate, state.stop_shortcut); !fits)
                return std::unexpected(std::move(fits.error()));
        }
        if (auto folder = engine::folder_changed_check(old.folder, candidate.folder); !folder)
            return std::unexpected(std::move(folder.error()));
        if (!pins_fit(candidate, state.maps))
            return settings_fail("error.pin");
        if (const auto* map = model::find_map(state.maps, candidate.mapId)) {
            auto is_exit = [&](const model::Poi& poi) {
                return (poi.kind == "exit" || poi.kind == "transit") && poi.id == *candidate.selectedExit;
            };
            if (candidate.selectedExit && std::ranges::none_of(map->pois, is_exit))
                return settings_fail("error.exit");
            if (candidate.floor && std::ranges::none_of(map->floors, [&](const auto& floor) {
                    return floor.id == *candidate.floor;
                }))
                return settings_fail("error.floor");
        }
        if (platform::same_hotkey(candidate.captureKey, state.stop_shortcut)
            || platform::same_hotkey(candidate.pauseKey, state.stop_shortcut))
            return settings_fail("error.keyConflict");
        if (!model::find_map(state.maps, candidate.mapId))
            return settings_fail("error.map");
        if (auto saved = settings_store::save(candidate, place); !saved)
            return std::unexpected(std::move(saved.error()));

        bool map_changed = candidate.mapId != old.mapId;
        bool folder_changed = candidate.folder != old.folder;
        if (map_changed || folder_changed) {
            state.position.reset();
            state.capture_count = 0;
        }
        if (map_changed || folder_changed || candidate.character != old.character
            || candidate.gameMode != old.gameMode)
            clear_raid(state);
        bool capture_changed = candidate.captureMode != old.captureMode;
        state.settings = std::move(candidate);
        if (map_changed || folder_changed || capture_changed)
            ++state.revision;
        snapshot = engine::snapshot_json(state, engine::Clock::now());
    }
    emit_state(app, engine);
    return shell::RawJson { std::move(snapshot) };
}

}
