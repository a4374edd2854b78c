#pragma once

// The runtime thread's view of the screenshot folder: which folder it watches, which files in it
// are game screenshots, which of them are new, how a new one becomes the Engine's position and
// reaches the raid reader, and the pruning that keeps the folder from filling up. Everything here
// runs on the runtime thread and is owned by it.

#include "engine/engine.h"
#include "model/position.h"
#include "runtime/arrivals.h"
#include "runtime/folder_watch.h"
#include "runtime/raid_reader_slot.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace runtime {

using Clock = std::chrono::steady_clock;

// Pruning keeps this many of the newest screenshots.
inline constexpr std::size_t kKeptScreenshots = 10;

struct FolderWatchState {
    // The canonical folder taken over at the last revision change; empty when its check failed.
    std::filesystem::path watched_folder;
    // The watched folder exists and still is the settings' folder.
    bool valid = false;
    Clock::time_point last_folder_check;
    Clock::time_point last_prune;
};

// Files made in the folder that were not yet closed after writing are looked at this often, and
// at most this many are held; past it the next look is a full listing.
inline constexpr std::size_t kHeldUnfinished = 4096;

struct ScreenshotWatch {
    std::shared_ptr<WatchChannel> events = std::make_shared<WatchChannel>();
    std::unique_ptr<FolderWatcher> watcher;
    // Canonical paths of the screenshots already taken, or present when the watch restarted. A
    // path leaves it when the watcher reports its file removed, when pruning deletes it, or when a
    // full listing no longer finds it.
    std::unordered_set<std::string> known;
    // Paths the watcher reported made but not closed after writing (a hard link, say): looked at
    // every 10 s instead of listing the folder.
    std::unordered_set<std::string> unfinished;
    // More were made than `unfinished` holds: the next look lists the folder.
    bool unfinished_overflow = false;
    // The watcher reported an error since the watch restarted: the folder is listed every 10 s.
    bool watcher_failed = false;
    // The part of `known` that arrived while the folder was watched. Only these may be pruned: the
    // files that were in the folder before it was first taken over are the user's own. They are
    // kept across restarts while the watched folder stays the same, so every tracking run prunes
    // what the runs before it left.
    std::unordered_set<std::string> arrived;
    // The canonical folder `arrived` belongs to; empty before the first take-over.
    std::filesystem::path arrivals_folder;
    // The arrivals of the folders watched before, the most recent first, as they were when the
    // watch left each; taken back when it returns.
    std::vector<FolderArrivals> other_folders;
    // The arrivals file was read into `other_folders`; it is read once, at the first take-over.
    bool arrivals_loaded = false;
    // Where the arrivals are written down for the next start of the program; empty when they are not.
    std::filesystem::path arrivals_file;
    // `arrived` changed since it was last written down.
    bool arrivals_changed = false;
    // A refused write lease (a file system without leases, a file of another owner) was logged
    // since the last restart.
    bool lease_refusal_logged = false;
    Clock::time_point last_full_listing;
};

struct NewScreenshot {
    std::string path;
    model::Position position;
};

// The game screenshots directly in the folder, in the order the directory yields them: plain
// files (no directories, no links) whose names are valid text and read as screenshot names. An
// unreadable folder gives an empty list.
std::vector<std::filesystem::path> list_screenshots(const std::filesystem::path& folder);

// The same paths as text, each handed to `take` as it is found: a folder of a hundred thousand
// screenshots is listed without a path object or a list of each.
void for_each_screenshot(const std::filesystem::path& folder, const std::function<void(std::string&&)>& take);

// At a revision change: the settings' folder becomes the watched folder when its check passes.
void take_over_folder(FolderWatchState& state, std::string_view settings_folder);

// Stops the old watcher, forgets its waiting events, takes the folder's present screenshots as
// known and watches the folder when it is valid. The arrivals are kept while the watched folder
// stays the same (those no longer in it are forgotten); the folder left keeps its own for a later
// return, and another folder starts from what it kept, or else from what the arrivals file holds
// for it, which is what an earlier run of the program left. A watcher that cannot start leaves the
// full listing to find new files.
void restart_watch(ScreenshotWatch& watch, const FolderWatchState& folder);

// The new game screenshots the watcher's events name; every 10 s also the files it saw made but not
// finished. A full listing joins them when the watcher lost events or reported an error (at once),
// and every 10 s while there is no sound watcher; oldest first, equal times in the order found.
std::vector<NewScreenshot> collect_new_screenshots(
    ScreenshotWatch& watch, const FolderWatchState& folder, Clock::time_point now);

// Applies each screenshot under its own Engine lock and answers the one to hand to the raid
// reader. `changed` is set when the windows' view changed.
std::optional<NewScreenshot> apply_new_screenshots(const engine::Shared& engine, std::uint64_t pass_revision,
    std::vector<NewScreenshot> screenshots, bool& changed);

// Replaces the request waiting in the slot with this screenshot.
void hand_off_newest(RaidReaderSlot& slot, const NewScreenshot& screenshot, const model::Settings& settings,
    std::uint64_t pass_revision);

// Follows the watched folder (at most once a second) and stops tracking when it was lost while
// running. True when it stopped tracking or found it stopped by another writer meanwhile: it has
// broadcast the state, and the pass ends.
bool recheck_folder(FolderWatchState& folder, const engine::Shared& engine, engine::EventSink& sink,
    std::string_view settings_folder, bool running, std::uint64_t seen_revision, Clock::time_point now);

// Deletes all but the 10 newest screenshots that arrived during this watch, while tracking runs
// under `seen_revision`, whatever the settings' cleanup switch says. Only the arrivals are looked
// at, never the rest of the folder; those gone are forgotten.
void prune_screenshots(FolderWatchState& folder, ScreenshotWatch& watch, const engine::Shared& engine,
    std::uint64_t seen_revision, Clock::time_point now);

// Writes the arrivals down when they changed since the last time; a failed write is tried again
// at the next change.
void remember_arrivals(ScreenshotWatch& watch);

struct PruneRecord {
    std::filesystem::path path;
    std::uint64_t size = 0;
    // Nanoseconds since 1970.
    std::int64_t modified = 0;
};

enum class PruneOutcome {
    deleted,
    // Open elsewhere, changed, replaced, gone: tried again at the next prune.
    kept,
    // The system refuses the write lease that proves nobody has the file open (a file system
    // without leases, a file of another owner): such a file is never deleted.
    lease_refused,
};

// Deletes the file when nobody else has it open, it is a plain file (no link is followed) and its
// size and modification time are the record's. Every failure leaves the file in place.
PruneOutcome delete_if_unchanged(const PruneRecord& record);

}
