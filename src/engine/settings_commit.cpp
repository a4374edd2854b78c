#include "engine/settings_commit.h"

#include "engine/folder.h"
#include "platform/hotkey.h"
#include "settings_store/settings_store.h"

#include <algorithm>
#include <utility>

namespace engine {

namespace {

    std::unexpected<std::string> refuse(std::string_view key) { return std::unexpected(std::string(key)); }

    bool on_a_floor(const model::MapPack& map, const std::optional<std::string>& floor)
    {
        return !floor
            || std::ranges::any_of(map.floors, [&](const auto& known) { return known.id == *floor; });
    }

    // Pins lie on a catalogue map, inside its bounds, on one of its floors.
    bool pins_fit(const model::Settings& settings, std::span<const model::MapPack> maps)
    {
        for (const auto& pin : settings.pins) {
            const auto* map = settings_store::find_map(maps, pin.mapId);
            if (!map)
                return false;
            if (pin.x < map->bounds[0] || pin.x > map->bounds[2] || pin.z < map->bounds[1]
                || pin.z > map->bounds[3])
                return false;
            if (!on_a_floor(*map, pin.floor))
                return false;
        }
        return true;
    }

    // What follows an edit, comparing the installed candidate with the old settings.
    void follow_edit(Engine& state, const model::Settings& old)
    {
        const model::Settings& now = state.settings;
        bool map_changed = now.mapId != old.mapId;
        bool folder_changed = now.folder != old.folder;
        if (map_changed || folder_changed) {
            state.position.reset();
            state.capture_count = 0;
        }
        if (map_changed || folder_changed || now.character != old.character || now.gameMode != old.gameMode)
            state.raid = model::RaidIntel {};
        if (map_changed || folder_changed || now.captureMode != old.captureMode)
            ++state.revision;
    }

    // The checks of an edit that need only the Engine, after the validation and the outside checks.
    Result<void> check_edit(const Engine& state, const model::Settings& old, const model::Settings& candidate)
    {
        if (auto folder = folder_changed_check(old.folder, candidate.folder); !folder)
            return folder;
        if (!pins_fit(candidate, state.maps))
            return refuse("error.pin");
        if (const auto* map = settings_store::find_map(state.maps, candidate.mapId)) {
            auto is_exit = [&](const model::Poi& poi) {
                return (poi.kind == "exit" || poi.kind == "transit") && poi.id == *candidate.selectedExit;
            };
            if (candidate.selectedExit && std::ranges::none_of(map->pois, is_exit))
                return refuse("error.exit");
            if (!on_a_floor(*map, candidate.floor))
                return refuse("error.floor");
        }
        if (platform::same_hotkey(candidate.captureKey, state.stop_shortcut)
            || platform::same_hotkey(candidate.pauseKey, state.stop_shortcut))
            return refuse("error.keyConflict");
        if (!settings_store::has_map(state.maps, candidate.mapId))
            return refuse("error.map");
        return {};
    }

}

void SettingsRoad::add_check(std::function<SettingsCheck()> prepare)
{
    std::lock_guard lock(m_mutex);
    m_checks.push_back(std::move(prepare));
}

std::vector<SettingsCheck> SettingsRoad::prepare_checks() const
{
    std::vector<std::function<SettingsCheck()>> sources;
    {
        std::lock_guard lock(m_mutex);
        sources = m_checks;
    }
    std::vector<SettingsCheck> checks;
    for (const auto& prepare : sources) {
        if (auto check = prepare())
            checks.push_back(std::move(check));
    }
    return checks;
}

Result<void> commit_settings(Engine& state, model::Settings candidate, const settings_store::Place& place,
    Change change, std::span<const SettingsCheck> checks)
{
    if (change == Change::edit) {
        if (auto valid = model::Settings::validate(candidate); !valid)
            return valid;
        for (const auto& check : checks) {
            if (auto fits = check(candidate, state.stop_shortcut); !fits)
                return fits;
        }
        if (auto fits = check_edit(state, state.settings, candidate); !fits)
            return fits;
    }
    if (auto saved = settings_store::save(candidate, place); !saved)
        return saved;
    model::Settings old = std::exchange(state.settings, std::move(candidate));
    if (change == Change::edit)
        follow_edit(state, old);
    return {};
}

}
