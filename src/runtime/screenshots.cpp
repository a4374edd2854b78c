#include "runtime/screenshots.h"

#include "base/clock.h"
#include "base/encoding.h"
#include "base/kept_files.h"
#include "base/unique_fd.h"
#include "engine/folder.h"
#include "runtime/arrivals.h"
#include "runtime/screenshot_name.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runtime {

namespace {

    constexpr auto kFolderCheckInterval = std::chrono::seconds(1);
    constexpr auto kFullListingInterval = std::chrono::seconds(10);

    struct DirectoryCloser {
        void operator()(DIR* directory) const { ::closedir(directory); }
    };

    // A regular file only: a pipe or device named like a screenshot would hold its reader at open.
    bool is_plain(const struct stat& info) { return S_ISREG(info.st_mode); }

    std::int64_t nanoseconds(const struct timespec& time)
    {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    }

    // Whole milliseconds since 1970; a time before 1970 counts as now.
    std::uint64_t observed_at(const struct stat& info)
    {
        if (info.st_mtim.tv_sec < 0)
            return now_ms();
        return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000
            + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
    }

    bool is_text(const std::string& name) { return base::check_utf8(name).has_value(); }

    // The candidate's canonical path and screenshot, or nothing when it is not a new game screenshot.
    std::optional<NewScreenshot> examine(
        const std::string& candidate, const ScreenshotWatch& watch, const std::filesystem::path& folder)
    {
        struct stat own { };
        if (::lstat(candidate.c_str(), &own) != 0 || !is_plain(own))
            return std::nullopt;
        std::error_code error;
        auto canonical = std::filesystem::canonical(candidate, error);
        if (error || canonical.parent_path() != folder)
            return std::nullopt;
        std::string path = canonical.string();
        if (watch.known.contains(path))
            return std::nullopt;
        std::string name = canonical.filename().string();
        if (!is_text(name))
            return std::nullopt;
        struct stat info { };
        if (::stat(path.c_str(), &info) != 0)
            return std::nullopt;
        auto position = parse_screenshot_name(name, observed_at(info));
        if (!position)
            return std::nullopt;
        return NewScreenshot { std::move(path), std::move(*position) };
    }

    // Forgets a file that is gone; true when it was an arrival.
    bool forget(ScreenshotWatch& watch, const std::string& path)
    {
        watch.known.erase(path);
        watch.unfinished.erase(path);
        if (watch.arrived.erase(path) == 0)
            return false;
        watch.arrivals_changed = true;
        return true;
    }

    // All but the newest arrivals, oldest first; equal times by path. Only the arrivals are looked
    // at: the rest of the folder is the user's and may be large.
    void prune_folder(const std::filesystem::path& folder, ScreenshotWatch& watch)
    {
        std::vector<PruneRecord> records;
        std::vector<std::string> gone;
        for (const auto& path : watch.arrived) {
            std::filesystem::path arrival(path);
            if (arrival.parent_path() != folder)
                continue;
            struct stat info { };
            if (::lstat(path.c_str(), &info) != 0 || !is_plain(info)) {
                gone.push_back(path);
                continue;
            }
            records.push_back(
                { std::move(arrival), static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim) });
        }
        for (const auto& path : gone)
            forget(watch, path);
        std::sort(records.begin(), records.end(), [](const PruneRecord& a, const PruneRecord& b) {
            if (a.modified != b.modified)
                return a.modified < b.modified;
            return a.path.compare(b.path) < 0;
        });
        for (std::size_t i = 0; i + kKeptScreenshots < records.size(); ++i) {
            auto outcome = delete_if_unchanged(records[i]);
            if (outcome == PruneOutcome::deleted)
                forget(watch, records[i].path.string());
            if (outcome != PruneOutcome::lease_refused || watch.lease_refusal_logged)
                continue;
            // Nothing in this folder can be pruned; said once, not at every prune.
            watch.lease_refusal_logged = true;
            std::fprintf(stderr,
                "runtime: screenshots in %s are not pruned: the system refuses a write lease on %s\n",
                folder.c_str(), records[i].path.filename().c_str());
        }
    }

    // Whether the entry is a plain file, from the directory's own type where it gives one.
    bool is_plain_entry(const dirent& entry, const char* path)
    {
        if (entry.d_type != DT_UNKNOWN)
            return entry.d_type == DT_REG;
        struct stat info { };
        return ::lstat(path, &info) == 0 && is_plain(info);
    }

    // A full listing: its screenshots join the candidates unless already known, and known files it
    // no longer finds are forgotten.
    void list_all(
        ScreenshotWatch& watch, const std::filesystem::path& folder, std::vector<std::string>& candidates)
    {
        std::unordered_set<std::string> listed;
        for_each_screenshot(folder, [&](std::string&& path) {
            if (!watch.known.contains(path))
                candidates.push_back(path);
            listed.insert(std::move(path));
        });
        std::vector<std::string> gone;
        for (const auto& path : watch.known)
            if (!listed.contains(path))
                gone.push_back(path);
        for (const auto& path : gone)
            forget(watch, path);
        watch.unfinished.clear();
        watch.unfinished_overflow = false;
    }

}

void for_each_screenshot(const std::filesystem::path& folder, const std::function<void(std::string&&)>& take)
{
    if (folder.empty())
        return;
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(folder.c_str()));
    if (!directory)
        return;
    const std::string prefix = folder.string() + '/';
    while (const dirent* entry = ::readdir(directory.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (!base::check_utf8(name) || !parse_screenshot_name(name, 0))
            continue;
        std::string path = prefix;
        path += name;
        if (is_plain_entry(*entry, path.c_str()))
            take(std::move(path));
    }
}

std::vector<std::filesystem::path> list_screenshots(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> found;
    for_each_screenshot(folder, [&](std::string&& path) { found.emplace_back(std::move(path)); });
    return found;
}

void take_over_folder(FolderWatchState& state, std::string_view settings_folder)
{
    auto checked = engine::check_folder(settings_folder);
    state.valid = checked.has_value();
    state.watched_folder = checked ? std::filesystem::path(*checked) : std::filesystem::path();
}

void restart_watch(ScreenshotWatch& watch, const FolderWatchState& folder)
{
    watch.watcher.reset();
    while (watch.events->try_receive()) { }
    watch.lease_refusal_logged = false;
    // Which files the user had there is taken once, at the first take-over of a folder, less what
    // an earlier start of the program wrote down as arrived; while the same folder stays watched
    // the arrivals of earlier runs stay prunable, and screenshots that came since the last pass
    // arrived too.
    const bool same_folder = !folder.watched_folder.empty() && folder.watched_folder == watch.arrivals_folder;
    if (!same_folder) {
        if (!watch.arrivals_loaded) {
            watch.other_folders = load_arrivals(watch.arrivals_file);
            watch.arrivals_loaded = true;
        }
        if (!watch.arrivals_folder.empty())
            keep_first(watch.other_folders, note_arrivals(watch.arrivals_folder, watch.arrived));
        watch.arrived = present_arrivals(take_folder(watch.other_folders, folder.watched_folder));
        watch.arrivals_folder = folder.watched_folder;
    }
    auto before = std::move(watch.known);
    watch.known.clear();
    for_each_screenshot(folder.watched_folder, [&](std::string&& listed) {
        if (same_folder && !before.contains(listed))
            watch.arrived.insert(listed);
        watch.known.insert(std::move(listed));
    });
    before = {};
    std::erase_if(watch.arrived, [&](const std::string& path) { return !watch.known.contains(path); });
    watch.unfinished.clear();
    watch.unfinished_overflow = false;
    watch.watcher_failed = false;
    watch.arrivals_changed = true;
    if (folder.valid) {
        auto started = FolderWatcher::start(folder.watched_folder, watch.events);
        if (started)
            watch.watcher = std::move(*started);
    }
}

std::vector<NewScreenshot> collect_new_screenshots(
    ScreenshotWatch& watch, const FolderWatchState& folder, Clock::time_point now)
{
    std::vector<std::string> candidates;
    bool rescan = false;
    while (auto item = watch.events->try_receive()) {
        if (item->kind == WatchItem::Kind::error)
            watch.watcher_failed = true;
        if (item->kind == WatchItem::Kind::error || item->rescan)
            rescan = true;
        for (auto& path : item->paths) {
            switch (item->change) {
            case WatchItem::Change::finished:
                watch.unfinished.erase(path);
                candidates.push_back(std::move(path));
                break;
            case WatchItem::Change::created:
                if (watch.unfinished.size() < kHeldUnfinished)
                    watch.unfinished.insert(std::move(path));
                else
                    watch.unfinished_overflow = true;
                break;
            case WatchItem::Change::removed:
                // In the order the events came: a file removed and made again is new.
                forget(watch, path);
                std::erase(candidates, path);
                break;
            }
        }
    }
    // A sound watcher names every change, so the folder is listed only when it cannot be trusted.
    const bool due = now - watch.last_full_listing > kFullListingInterval;
    if (rescan || (due && (!watch.watcher || watch.watcher_failed || watch.unfinished_overflow))) {
        list_all(watch, folder.watched_folder, candidates);
        watch.last_full_listing = now;
    } else if (due) {
        for (const auto& path : watch.unfinished)
            candidates.push_back(path);
        watch.unfinished.clear();
        watch.last_full_listing = now;
    }

    std::vector<NewScreenshot> found;
    for (const auto& candidate : candidates) {
        auto screenshot = examine(candidate, watch, folder.watched_folder);
        if (!screenshot)
            continue;
        watch.known.insert(screenshot->path);
        watch.arrived.insert(screenshot->path);
        watch.arrivals_changed = true;
        found.push_back(std::move(*screenshot));
    }
    std::stable_sort(found.begin(), found.end(), [](const NewScreenshot& a, const NewScreenshot& b) {
        return a.position.observedAt < b.position.observedAt;
    });
    return found;
}

std::optional<NewScreenshot> apply_new_screenshots(const engine::Shared& shared, std::uint64_t pass_revision,
    std::vector<NewScreenshot> screenshots, bool& changed)
{
    std::optional<NewScreenshot> hand_off;
    for (auto& screenshot : screenshots) {
        auto engine = shared->lock_taking_over();
        // Taken under an older world, or a test is running: it stays known and is never applied.
        if (engine->revision != pass_revision || engine->test_mode)
            continue;
        if (!engine->running) {
            hand_off = std::move(screenshot);
            continue;
        }
        auto& position = screenshot.position;
        if (!position.heading && engine->position)
            position.heading = engine->position->heading;
        bool older = engine->position && position.observedAt < engine->position->observedAt;
        if (!older) {
            engine->position = position;
            engine::set_tracking_status(*engine);
            hand_off = std::move(screenshot);
        }
        ++engine->capture_count;
        changed = true;
    }
    return hand_off;
}

void hand_off_newest(RaidReaderSlot& slot, const NewScreenshot& screenshot, const model::Settings& settings,
    std::uint64_t pass_revision)
{
    slot.hand_over({ screenshot.path, settings.mapId, settings.character, pass_revision,
        screenshot.position.observedAt });
}

bool recheck_folder(FolderWatchState& folder, const engine::Shared& shared, engine::EventSink& sink,
    std::string_view settings_folder, bool running, std::uint64_t seen_revision, Clock::time_point now)
{
    if (now - folder.last_folder_check > kFolderCheckInterval) {
        if (folder.watched_folder.empty()) {
            folder.valid = false;
        } else {
            auto checked = engine::check_folder(settings_folder);
            folder.valid = checked && std::filesystem::path(*checked) == folder.watched_folder;
        }
        folder.last_folder_check = now;
    }
    if (!running || folder.valid)
        return false;
    {
        auto engine = shared->lock_taking_over();
        if (engine->revision == seen_revision) {
            engine->running = false;
            engine->capture_paused = false;
            engine->resume_pending = false;
            engine->revision = seen_revision + 1;
            engine->status = "error.folderLost";
        }
    }
    engine::emit_state(sink, shared);
    return true;
}

void prune_screenshots(FolderWatchState& folder, ScreenshotWatch& watch, const engine::Shared& shared,
    std::uint64_t seen_revision, Clock::time_point now)
{
    folder.last_prune = now;
    // Nothing to delete: the lock and the folder are left alone.
    if (watch.arrived.size() <= kKeptScreenshots)
        return;
    // Held across the file operations, so no command can start or stop tracking halfway.
    auto engine = shared->lock_taking_over();
    if (!engine->running || engine->revision != seen_revision)
        return;
    // No setting switches pruning off: the start-up sets the cleanup switch back on anyway, so
    // honouring it here would hold only until the next start.
    if (auto checked = engine::check_folder(folder.watched_folder.string()))
        prune_folder(*checked, watch);
}

void remember_arrivals(ScreenshotWatch& watch)
{
    if (!watch.arrivals_changed || watch.arrivals_file.empty() || watch.arrivals_folder.empty())
        return;
    watch.arrivals_changed = false;
    auto folders = watch.other_folders;
    keep_first(folders, note_arrivals(watch.arrivals_folder, watch.arrived));
    if (auto saved = save_arrivals(watch.arrivals_file, folders); !saved)
        std::fprintf(
            stderr, "runtime: the screenshot arrivals were not written down: %s\n", saved.error().c_str());
}

// A file of base::kept::screenshots, removed only when it is still the one that arrived.
PruneOutcome delete_if_unchanged(const PruneRecord& record)
{
    base::UniqueFd directory(
        ::open(record.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory)
        return PruneOutcome::kept;
    const std::string name = record.path.filename().string();
    base::UniqueFd file(
        ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file)
        return PruneOutcome::kept;
    struct stat opened { };
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)
        || static_cast<std::uint64_t>(opened.st_size) != record.size
        || nanoseconds(opened.st_mtim) != record.modified)
        return PruneOutcome::kept;
    // The exclusive open: a write lease is granted only while no other descriptor, of this process
    // or another, has the file open. Should someone open it while the lease is held, the kernel
    // signals the holder; that signal is one whose default is to be ignored.
    if (::fcntl(file.get(), F_SETSIG, SIGURG) != 0)
        return PruneOutcome::kept;
    if (::fcntl(file.get(), F_SETLEASE, F_WRLCK) != 0)
        return errno == EAGAIN || errno == EBUSY ? PruneOutcome::kept : PruneOutcome::lease_refused;
    // The name must still lead to the file that was checked.
    struct stat named { };
    bool deleted = ::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino
        && ::unlinkat(directory.get(), name.c_str(), 0) == 0;
    (void)::fcntl(file.get(), F_SETLEASE, F_UNLCK);
    return deleted ? PruneOutcome::deleted : PruneOutcome::kept;
}

}
