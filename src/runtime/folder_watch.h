#pragma once

// The screenshot folder's watcher: a thread of its own that turns the kernel's file events into
// items on a bounded channel, which the runtime thread drains once per pass.

#include "base/result.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace runtime {

struct WatchItem {
    enum class Kind { event, error };
    // What happened to the files an event names: closed after writing or moved in; made (a file
    // being written, or a link made to a file that never closes here); removed or moved out.
    enum class Change { finished, created, removed };
    Kind kind = Kind::event;
    // Full paths of the files the event names.
    std::vector<std::string> paths;
    // Events were lost: only a full listing finds every file now.
    bool rescan = false;
    Change change = Change::finished;
};

inline constexpr std::size_t kWatchChannelCapacity = 1024;

// A first-in first-out queue of at most `capacity` items. The sender waits while it is full, so a
// runtime thread that falls behind slows the watcher down instead of losing events.
class WatchChannel {
public:
    explicit WatchChannel(std::size_t capacity = kWatchChannelCapacity)
        : m_capacity(capacity)
    {
    }

    // Waits for room; false when `stop` was requested first (the item is then dropped).
    bool send(WatchItem item, std::stop_token stop);
    // The oldest waiting item, without waiting.
    std::optional<WatchItem> try_receive();
    std::size_t size() const;

private:
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_room;
    std::deque<WatchItem> m_items;
};

// Watches one folder (not its subfolders) for files closed after writing or moved into it, made in
// it, and removed from it or moved out. Its
// thread ends when the watcher is dropped, also while it waits for room on the channel.
class FolderWatcher {
public:
    static Result<std::unique_ptr<FolderWatcher>> start(
        const std::filesystem::path& folder, std::shared_ptr<WatchChannel> channel);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    struct Impl;

private:
    explicit FolderWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}
