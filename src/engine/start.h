#pragma once

// Building the Engine at start-up: the loaded settings made consistent with the catalogue, one
// look for the game window, and the running state that an update restart left behind restored
// from the update resume record.

#include "base/json.h"
#include "base/result.h"
#include "engine/engine.h"
#include "model/map_pack.h"
#include "model/settings.h"
#include "platform/desktop.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// A `mapId` that names no catalogue map (demo maps count) becomes "customs" without a selected exit
// or floor. Then, on that map, a selected exit stays only when it names an "exit" or "transit" point
// of the settings' side or of both sides, and a floor only when the map has it.
void reconcile_settings(model::Settings& settings, std::span<const model::MapPack> maps);

// The Engine as every start begins it: the reconciled settings with `cleanup` on, the catalogue,
// "status.ready", and whether one pass over the visible top-level windows finds the game.
Engine make_engine(
    model::Settings settings, std::vector<model::MapPack> maps, const platform::Desktop& desktop);

// Where the resume record is and how its protected content is read (the protected-file reader of
// the group session at start-up; it answers nothing for a file that is missing or cannot be read back).
struct ResumeSource {
    Result<std::filesystem::path> path;
    std::function<std::optional<std::string>(const std::filesystem::path&)> read;
};

// What became of the record; only `restored` changed the Engine.
enum class RestoreOutcome {
    skipped, // self-test mode: neither read nor deleted
    no_path, // the data folder is unknown
    no_record, // missing or not readable back; left in place
    unreadable, // not a record: deleted
    stale, // another schema or older than 15 minutes: deleted
    other_version, // saved for another program version: left in place
    not_consumed, // could not be deleted before use: left in place, not used
    inconsistent, // deleted, but it belongs to other settings or cannot resume here
    restored,
};

struct Restored {
    RestoreOutcome outcome = RestoreOutcome::no_record;
    // The record's group state, for the group session's start; only with `restored`.
    std::optional<base::json::Value> group;
};

// Reads, checks and consumes the record and restores its running state into `engine`. `version` is
// the running program's version text; `now_ms` the wall clock in Unix milliseconds (0 before 1970).
Restored restore_from_resume(Engine& engine, const ResumeSource& source, std::string_view version,
    std::uint64_t now_ms, const platform::Desktop& desktop);

struct StartInputs {
    model::Settings settings;
    // Parsed and validated.
    std::vector<model::MapPack> maps;
    const platform::Desktop* desktop = nullptr;
    std::string version;
    bool self_test = false;
    std::uint64_t now_ms = 0;
    ResumeSource resume;
};

struct Started {
    Shared engine;
    Restored restore;
};

// The whole construction: reconcile, look for the game, build, restore (not in self-test mode), share.
Started start_engine(StartInputs inputs);

}
