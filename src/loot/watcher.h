#pragma once

// The loot key's request and the watcher thread that serves it: press the game's screenshot key,
// wait for the new screenshot, analyse and price it, keep the draft for review. Every step can be
// overtaken by a newer request, a cancel or a review refresh, which raise the request generation;
// overtaken work changes nothing.

#include "loot/state.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace loot {

// Starts a request on the loot key's release: the settings copy, the feature switch, the request
// slot, the wake-up. Reports through "loot-state" and "loot-error".
void request_capture(Loot& loot);

// Size and last-write time of a folder entry; the time in 100-nanosecond units since 1970.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t write_time = 0;
    bool operator==(const FileStamp&) const = default;
};
using FolderPicture = std::unordered_map<std::string, FileStamp>;

struct ScreenshotCandidate {
    std::filesystem::path path;
    FileStamp stamp;
};

// Every entry of a folder but "." and "..", in listing order; "error.folder" when it cannot be listed.
Result<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);
// The entries' own size and last-write time (links not followed); unreadable entries are left out.
FolderPicture folder_picture(const std::vector<std::filesystem::path>& listing);
// The system time in file-time units.
std::uint64_t file_time_now();

// The next screenshot candidate of a listing from `position` on (which it moves past the entry):
// a plain file named four digits, "-", anything and ".png", new or changed since the picture,
// written no earlier than one second before `start_time`, of 1,025 to 23,999,999 bytes.
std::optional<ScreenshotCandidate> next_screenshot(const std::vector<std::filesystem::path>& listing,
    const FolderPicture& picture, std::uint64_t start_time, std::size_t& position);

bool is_request_current(const std::atomic<std::uint64_t>& generation, std::uint64_t request);
Result<void> ensure_current(const std::atomic<std::uint64_t>& generation, std::uint64_t request);

// Sets "price" and "priceAt" of each item that has a quote: no price for a banned item, else the
// quote's price or its average; "priceAt" the quote's "updated" in every case.
void apply_quotes(std::vector<loot_recognition::LootItem>& items, const std::vector<market::Quote>& quotes);

// Starts the host's preparation of the analysis on a thread of its own at a lower priority, and
// answers true, the first time only; it waits for nothing. Called when the main page reports ready,
// so that it does not compete with the window's start.
bool start_preparation(const Loot& loot);

// The body of the watcher thread; it ends when the wake-up channel is closed.
void watcher_thread(std::shared_ptr<WakeUp> wake_up, std::shared_ptr<Loot::Shared> shared);

// The capacity-one channel between the loot key and the watcher.
class WakeUp {
public:
    // False once the channel is closed; a pending wake-up absorbs further ones.
    bool send();
    // Waits for a wake-up; false when the channel is closed.
    bool receive();
    void close();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_pending = false;
    bool m_closed = false;
};

}
