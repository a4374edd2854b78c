#pragma once

// The arrivals of the watched folder, written down so that the next start of the program still
// knows which screenshots came while it watched and may prune them; without it every start would
// take the last run's survivors for the user's own. A file is known by its name, size and
// modification time: one changed since it was written down belongs to the user.

#include "base/kept_files.h"
#include "base/result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace runtime {

// The file in the application's local data folder.
inline constexpr std::string_view kArrivalsFileName = base::kept::screenshot_arrivals.name();

// At most this many arrivals are written down, the newest; older ones count as the user's after a
// restart. Pruning leaves 10, so only screenshots taken while tracking was stopped come near it.
inline constexpr std::size_t kRememberedArrivals = 512;

// The most the file is read to: the cap's worth of the longest names the file system allows.
inline constexpr std::size_t kArrivalsFileLimit = base::kept::screenshot_arrivals.cap;

// The canonical paths of the arrivals written down for `folder` that are still in it as plain
// files of the written size and time. A missing, damaged or oversized file, or one written for
// another folder, gives none.
std::unordered_set<std::string> load_arrivals(
    const std::filesystem::path& file, const std::filesystem::path& folder);

// Writes down the arrivals of `folder` that are still there with their present size and time, at
// most the newest `kRememberedArrivals`, replacing the file atomically.
Result<void> save_arrivals(const std::filesystem::path& file, const std::filesystem::path& folder,
    const std::unordered_set<std::string>& arrived);

}
