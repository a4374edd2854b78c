#pragma once

// The user's settings on disk: "settings.json" with its verified copy "settings.backup.json" in the
// roaming application-data folder. Start-up lays the backup and then the main file over the built-in
// defaults key by key; a save writes a temporary, reads it back and validates it, refreshes the backup
// from the bytes read back and only then replaces the main file.

#include "base/json.h"
#include "base/result.h"
#include "model/map_pack.h"
#include "model/settings.h"
#include "settings_store/steps.h"

#include <span>
#include <string_view>

namespace settings_store {

// The start-up load. Never fails and changes no file: whatever cannot be read or does not validate
// falls back to the layer below (main file → backup → defaults). Skipped files and refused keys are
// logged so that a lost value can be traced.
model::Settings load(const Place& place = {});

// Takes each key of the stored object over `base` when the document with it still reads and
// validates, after moving outdated capture and pause keys to usable ones. Cannot fail.
model::Settings merge(model::Settings base, base::json::Value stored, const Refused& refused = {});

// Validates, then stores the document. Answers the validation key for an invalid document (nothing is
// touched) and "error.save" for every failure of the folder or the disk, including a written file that
// does not read back as a valid document. After "error.save" the next start still finds a valid
// document: when the written file did not read back, both files keep what they held; when a later
// step failed, the backup (and the "next" file) may already hold the new, verified document while
// the main file keeps the old one.
Result<void> save(const model::Settings& settings, const Place& place = {});

// Whether some map's id equals `id` byte for byte; demonstration maps count too.
bool has_map(std::span<const model::MapPack> maps, std::string_view id);
// The first map whose id equals `id`, or nullptr.
const model::MapPack* find_map(std::span<const model::MapPack> maps, std::string_view id);

}
