#pragma once

// The game's log files as entries: a stamp line and its continuation lines. Only three kinds of
// entry matter for quest progress: the session's game mode, the selected profile (application
// logs) and the quest chat messages (notifications logs).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quest_logs {

inline constexpr std::size_t kMaxLineBytes = 1'048'576;
inline constexpr std::size_t kMaxEntryBytes = 1'048'576;
inline constexpr std::size_t kMaxFolderEntries = 100'000;
inline constexpr std::size_t kStampLength = 23;

struct ModeEntry {
    // "regular", "pve", "pvp-season", or nothing for a mode word this program does not know.
    std::optional<std::string> mode;
    bool operator==(const ModeEntry&) const = default;
};

struct ProfileEntry {
    // Both empty for a profile line whose ids failed their checks.
    std::string profile_id; // 24 lower-case hexadecimal digits
    std::string account_id; // 1 to 24 ASCII digits
    bool operator==(const ProfileEntry&) const = default;
};

struct QuestEntry {
    std::string quest_id; // 24 lower-case hexadecimal digits
    std::uint64_t type = 0; // 10 started, 11 failed, 12 completed
    bool operator==(const QuestEntry&) const = default;
};

using EntryKind = std::variant<ModeEntry, ProfileEntry, QuestEntry>;

struct LogEntry {
    std::string stamp; // YYYY-MM-DD HH:MM:SS.mmm, compared as text
    EntryKind kind;
    std::uint64_t sequence = 0;
    bool operator==(const LogEntry&) const = default;
};

// When reading must stop: the retrieval's clock runs out or the folder holds too many entries.
struct ReadLimits {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::milliseconds time_limit { 30'000 };
    std::size_t max_entries = kMaxFolderEntries;
};

struct ReadOutcome {
    bool complete = false; // read to the end of the given bytes
    bool dropped = false; // an entry was left out for its size
};

// Reads at most `bytes` bytes from the open descriptor `fd` and appends the file's records to
// `entries`, numbering the entries from `first_sequence` + 1.
ReadOutcome read_log(int fd, std::uint64_t bytes, bool application, std::vector<LogEntry>& entries,
    std::uint64_t first_sequence, const ReadLimits& limits = {});

// Appends at most one record for the entry `text` (its first line starts with `stamp`).
void parse_entry(bool application, std::string_view stamp, std::string_view text, std::uint64_t sequence,
    std::vector<LogEntry>& entries);

// The first non-empty piece after the first `marker` in `line`, pieces ending at white space and "|".
std::optional<std::string_view> token_after(std::string_view line, std::string_view marker);

// Exactly 24 ASCII hexadecimal digits, letters in either case.
bool is_hex_id(std::string_view text);

// The game mode that a log's mode word names, after trimming and lower-casing.
std::optional<std::string> normalize_mode(std::string_view word);

// Whether `text` starts with a stamp of the form YYYY-MM-DD HH:MM:SS.mmm.
bool starts_with_stamp(std::string_view text);

std::string ascii_lower(std::string_view text);

}
