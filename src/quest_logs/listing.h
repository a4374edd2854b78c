#pragma once

// The folders searched below the log roots, the log files of each folder, and the reading loop with
// its budgets and the process-wide parse cache.

#include "quest_logs/entries.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quest_logs {

inline constexpr std::uint64_t kByteBudget = 536'870'912;
inline constexpr std::size_t kMaxFiles = 4'000;
inline constexpr std::uint64_t kMaxFileBytes = 33'554'432;
inline constexpr std::size_t kMaxSearchFolders = 2'000;
inline constexpr std::size_t kMaxRootEntries = 2'001;
inline constexpr std::size_t kMaxFolderListing = 1'000;
inline constexpr std::size_t kCacheFiles = 256;
inline constexpr std::size_t kCacheEntries = 100'000;

struct LogFile {
    std::filesystem::path path;
    bool application = false; // false: a notifications log
};

struct SearchFolders {
    std::vector<std::filesystem::path> folders;
    bool limited = false;
};

// Each root and its immediate subfolders, greatest folder name first, at most 2,000.
SearchFolders search_folders(const std::vector<std::filesystem::path>& roots);

// The application and notifications logs of one folder, in directory order.
std::vector<LogFile> list_logs(const std::filesystem::path& folder);

// Whether a file name (any case) names an application log, a notifications log, or neither.
std::optional<bool> log_kind(std::string_view file_name);

// True when `path`, lower-cased in ASCII, is not in `seen` yet; it is then added.
bool keep_new_path(std::set<std::string>& seen, const std::filesystem::path& path);

struct ReadingResult {
    std::size_t files = 0;
    bool limited = false;
};

// The reading loop over the search folders: each complete folder's entries go to `fold` in order.
// `limits.started` is the retrieval's start.
ReadingResult read_folders(const std::vector<std::filesystem::path>& folders, const ReadLimits& limits,
    const std::function<void(std::vector<LogEntry>&)>& fold);

// The parse cache, for checks: how many files and entries it holds, how many reads it served since
// it was last emptied, whether it holds a file, and emptying it.
struct CacheCounts {
    std::size_t files = 0;
    std::size_t entries = 0;
    bool usable = true;
    std::size_t hits = 0;
};
CacheCounts parse_cache_counts();
bool parse_cache_holds(const std::filesystem::path& path);
void clear_parse_cache();

}
