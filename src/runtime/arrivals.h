#pragma once

// The arrivals of the screenshot folders, written down so that the next start of the program still
// knows which screenshots came while it watched and may prune them; without it every start would
// take the last run's survivors for the user's own. A file is known by its name, size and
// modification time: one changed since it was written down belongs to the user. Each folder keeps
// its own, so that watching another folder for a while leaves the first one's arrivals prunable.

#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace runtime {

// The file in the application's local data folder.
inline constexpr std::string_view kArrivalsFileName = base::kept::screenshot_arrivals.name();

// At most this many arrivals are written down in all, the watched folder's newest first; older ones
// count as the user's after a restart. Pruning leaves 10, so only screenshots taken while tracking
// was stopped come near it.
inline constexpr std::size_t kRememberedArrivals = 512;

// At most this many folders keep their arrivals, the most recently watched; an older one's count as
// the user's.
inline constexpr std::size_t kRememberedFolders = 8;

// The most the file is read to: the cap's worth of the longest names the file system allows.
inline constexpr std::size_t kArrivalsFileLimit = base::kept::screenshot_arrivals.cap;

struct ArrivalRecord {
    std::string name;
    std::uint64_t size = 0;
    // Nanoseconds since 1970.
    std::int64_t modified = 0;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<ArrivalRecord>("struct ArrivalRecord", field("name", &ArrivalRecord::name),
            field("size", &ArrivalRecord::size), field("modified", &ArrivalRecord::modified));
    }
};

// One folder's arrivals as they were when noted: bare names with their size and time.
struct FolderArrivals {
    std::string folder;
    std::vector<ArrivalRecord> files;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<FolderArrivals>("struct FolderArrivals",
            field("folder", &FolderArrivals::folder), field("files", &FolderArrivals::files));
    }
};

// The arrivals of `folder` that are there now as plain files, with their present size and time,
// the newest first (equal times by name).
FolderArrivals note_arrivals(
    const std::filesystem::path& folder, const std::unordered_set<std::string>& arrived);

// The canonical paths of the noted arrivals still in their folder as plain files of the noted size
// and time.
std::unordered_set<std::string> present_arrivals(const FolderArrivals& noted);

// Every folder's arrivals the file holds, the most recently watched first. A missing, damaged or
// oversized file gives none.
std::vector<FolderArrivals> load_arrivals(const std::filesystem::path& file);

// Puts `noted` first and drops an older entry of its folder, and the folders past the cap.
void keep_first(std::vector<FolderArrivals>& folders, FolderArrivals noted);

// Takes the entry of `folder` out of the list; empty when there is none.
FolderArrivals take_folder(std::vector<FolderArrivals>& folders, const std::filesystem::path& folder);

// Writes the folders down in their order, at most `kRememberedFolders` of them and
// `kRememberedArrivals` arrivals in all, replacing the file atomically. The first folder is written
// where a single folder's file had it, so an older start of the program still reads it.
Result<void> save_arrivals(const std::filesystem::path& file, const std::vector<FolderArrivals>& folders);

}
