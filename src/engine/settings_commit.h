#pragma once

// The one road of a settings change: every check of a user's edit in its order, the store, and the
// Engine state that follows the changed keys. Whoever changes the settings calls commit_settings
// under the Engine lock, so two saves never overlap and a refused change leaves nothing behind.

#include "engine/engine.h"
#include "model/settings.h"
#include "settings_store/steps.h"

#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace engine {

// A check of a candidate that a later subsystem owns (the item scanner's shortcuts); its message is
// the save's answer.
using SettingsCheck
    = std::function<Result<void>(const model::Settings& candidate, std::string_view stop_shortcut)>;

// Where the settings are stored and the later subsystems' checks of an edit; set up once and kept as
// a managed state of the application.
class SettingsRoad {
public:
    explicit SettingsRoad(settings_store::Place place = {})
        : m_place(std::move(place))
    {
    }

    const settings_store::Place& place() const { return m_place; }

    // `prepare` runs before the Engine lock is taken, so that the registering subsystem's own lock
    // is never held inside it; it answers the check of the moment, or an empty one when there is
    // nothing to check.
    void add_check(std::function<SettingsCheck()> prepare);
    // The registered checks as of now, in the order they were registered; call before the Engine
    // lock.
    std::vector<SettingsCheck> prepare_checks() const;

private:
    settings_store::Place m_place;
    mutable std::mutex m_mutex;
    std::vector<std::function<SettingsCheck()>> m_checks;
};

enum class Change {
    // The user's edit: the validation, the prepared checks, the folder, the pins, the selected exit
    // and floor, the stop shortcut and the map, in this order; after the store the position, the
    // capture count, the raid and the change counter follow the changed keys.
    edit,
    // The system's own change (a navigation reset, the overlay placement, a detected map, the
    // settings stored as they stand): only the store's validation; nothing else follows.
    own,
};

// Checks `candidate` as `change` says, stores it at `place` and installs it in `state`, whose lock
// the caller holds. A refusal answers the first failed check's key (or the store's error) and leaves
// `state` and the files as they were. `checks` are an edit's prepared outside checks.
Result<void> commit_settings(Engine& state, model::Settings candidate, const settings_store::Place& place,
    Change change = Change::own, std::span<const SettingsCheck> checks = {});

}
