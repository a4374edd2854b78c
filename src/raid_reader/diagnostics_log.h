#pragma once

// The raid reader's diagnostics log: one compact JSON line per handled request in
// "diagnostics/raid-reader.jsonl" of the log folder, moved to "raid-reader.previous.jsonl" once it
// passes 1 MiB. Written best effort: no failure ever reaches the reader.

#include "base/json_value.h"
#include "base/result.h"
#include "shell/app.h"

#include <cstdint>
#include <filesystem>

namespace raid_reader {

inline constexpr std::uintmax_t kLogLimit = 1'048'576;

// Appends `event` as one line to the log in `log_folder`'s "diagnostics" folder.
void append_log(const Result<std::filesystem::path>& log_folder, const base::json::Value& event);

// The same in the application's log folder.
void log_event(const shell::AppHandle& app, const base::json::Value& event);

}
