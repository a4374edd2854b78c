#pragma once

// The reviewers' download of waiting reports into the scan review store: batches from "/fetch",
// each report stored as a community record with its PNG and only then acknowledged, so a report the
// run could not keep stays at the service for the next run.

#include "base/json.h"
#include "base/result.h"
#include "scanner_review/record.h"
#include "shell/app.h"

#include <cstdint>
#include <functional>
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

// One report of a "/fetch" reply as read: of its metadata only the members a record takes, texts
// already cut to what a record holds, and a value past the report's share of elements reduced to
// its plain members and "truncated".
struct Incoming {
    std::optional<std::string> id; // the id text, when the id is one
    scanner_review::RemoteReport report;
    std::optional<std::string> invalid; // why the report cannot be read as one
};

// Walks a reply by reference, handing each report to `each` as it is read, so that one report
// that is not a report does not take the others with it; `each`'s error ends the walk. The number
// of reports, or "Invalid feedback response" when the reply is no batch.
Result<std::size_t> read_batch(std::string_view text, const std::function<Result<void>(Incoming)>& each);

// The community record of a report, from what its metadata holds.
scanner_review::Record remote_record(
    const scanner_review::RemoteReport& report, std::string id, std::uint64_t number);

}
