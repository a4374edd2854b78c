#pragma once

// Quest progress per game mode, derived from the game's own log files against the built-in quest
// catalogue: the body of the "retrieve_quests" command.

#include "base/json.h"
#include "base/result.h"
#include "quest_logs/discovery.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quest_logs {

struct QuestLogEvent {
    std::string id;
    std::string at;
    std::uint64_t status = 0;
    std::optional<std::string> resetAt;

    bool operator==(const QuestLogEvent&) const = default;
    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<QuestLogEvent>("struct QuestLogEvent", field("id", &QuestLogEvent::id),
            field("at", &QuestLogEvent::at), field("status", &QuestLogEvent::status),
            field("resetAt", &QuestLogEvent::resetAt));
    }
};

struct QuestLogMode {
    std::string mode;
    std::string profile;
    std::string observedAt;
    std::vector<std::string> active;
    std::vector<std::string> completed;
    std::vector<std::string> failed;
    std::vector<QuestLogEvent> events;

    bool operator==(const QuestLogMode&) const = default;
    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<QuestLogMode>("struct QuestLogMode", field("mode", &QuestLogMode::mode),
            field("profile", &QuestLogMode::profile), field("observedAt", &QuestLogMode::observedAt),
            field("active", &QuestLogMode::active), field("completed", &QuestLogMode::completed),
            field("failed", &QuestLogMode::failed), field("events", &QuestLogMode::events));
    }
};

struct QuestLogReport {
    std::vector<QuestLogMode> modes;
    std::uint64_t files = 0;
    bool limited = false;
    std::uint64_t unknown = 0;

    bool operator==(const QuestLogReport&) const = default;
    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<QuestLogReport>("struct QuestLogReport",
            field("modes", &QuestLogReport::modes), field("files", &QuestLogReport::files),
            field("limited", &QuestLogReport::limited), field("unknown", &QuestLogReport::unknown));
    }
};

// The built-in quest catalogue text.
std::string_view built_in_catalogue();

// What a quest catalogue says for the report: whether its "tasks" is an array, and the ids of the
// tasks with a variant for each game mode ("regular", "pve", "pvp-season"). Fails when the text is
// not one JSON document.
struct KnownIds {
    bool tasks_listed = false;
    std::array<std::set<std::string>, 3> modes;
};
Result<KnownIds> known_ids(std::string_view catalogue);

struct RetrieveOptions {
    DiscoverySources sources = system_sources();
    std::chrono::milliseconds time_limit { 30'000 };
    std::string_view catalogue = built_in_catalogue();
};

// The report, or "This feature is temporarily unavailable.", "quests.logsBusy",
// "quests.logsUnavailable" or "quests.logsNotFound". A chosen folder is remembered once the report
// is built.
Result<QuestLogReport> retrieve(
    const std::optional<std::string>& chosen_folder, const RetrieveOptions& options = {});

// Shows the folder picker with the given title; nothing when the user cancels.
using FolderPicker = std::function<std::optional<std::filesystem::path>(std::string_view title)>;

inline constexpr std::string_view kPickerTitle = "Tarkov Logs folder";

// The body of "retrieve_quests" (the command layer has checked the calling window): the report as
// JSON text (keys in declared order), "null" when the picker was cancelled, or an error text.
Result<std::string> retrieve_quests(
    std::optional<bool> choose_folder, const FolderPicker& pick_folder, const RetrieveOptions& options = {});

}
