#pragma once

// The reviewers' download of waiting reports into the scan review store: batches from "/fetch",
// each report stored as a community record with its PNG and only then acknowledged, so a report the
// run could not keep stays at the service for the next run.

#include "base/json.h"
#include "base/result.h"
#include "scanner_review/record.h"
#include "shell/app.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scanner_feedback {

// Non-empty batches one run takes at most.
inline constexpr int kBatchesPerRun = 25;

// The run, holding the review operation guard: {"imported", "existing", "more"} or an error text.
Result<base::json::Value> fetch_reports(const shell::AppHandle& app);

enum class Stored { imported, existing };

// Stores one report under `id` (its canonical id) with its decoded image, under the store lock: a
// listed community record with the same image is only flushed again ("existing").
Result<Stored> save_remote(const shell::AppHandle& app, const scanner_review::RemoteReport& report,
    const std::string& id, const std::string& image);

// The community record of a report, from what its metadata holds.
scanner_review::Record remote_record(
    const scanner_review::RemoteReport& report, std::string id, std::uint64_t number);

}
