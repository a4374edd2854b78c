#pragma once

// The front-end's one way to change the settings: it sends a whole document and the top-level keys
// it changed; only those keys are taken over, checked and stored, and the Engine follows.

#include "base/result.h"
#include "engine/engine.h"
#include "model/quests.h"
#include "model/settings.h"
#include "shell/app.h"

#include <optional>
#include <string>
#include <vector>

namespace commands {

// At most this many key names in one save.
inline constexpr std::size_t kMaxSavedFields = 32;

// Answers the snapshot after the save, and also when `expected_quests` no longer matches (nothing is
// saved then); otherwise the first failed check's key.
Result<shell::RawJson> save_settings(const shell::Window& caller, const engine::Shared& engine,
    const model::Settings& settings, const std::optional<std::vector<std::string>>& fields,
    const std::optional<model::QuestProgress>& expected_quests);

// The settings the front-end means: the current ones with the named keys of `sent` taken over (all of
// `sent` when `fields` is nothing). "error.save" for more than kMaxSavedFields names, a name that is
// no settings key, or a merged document that does not read.
Result<model::Settings> merge_fields(const model::Settings& current, const model::Settings& sent,
    const std::optional<std::vector<std::string>>& fields);

// Keeps each game mode's active quests: the old mode's list is filed under it, a change of mode
// brings back the new mode's list (unless the quests were sent too) and clears the tracked quest.
void keep_quests_per_mode(const model::Settings& old, model::Settings& candidate, bool quests_changed);

}
