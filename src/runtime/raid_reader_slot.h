#pragma once

// The hand-off between the runtime thread, which notices new game screenshots, and a raid reader
// thread, which reads them. It holds one request at most, so a reader that falls behind always
// reads the newest screenshot and never works through a backlog.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace runtime {

struct RaidReadRequest {
    // The canonical path of the screenshot.
    std::string path;
    std::string mapId;
    std::string character;
    // The Engine's revision counter at the hand-off.
    std::uint64_t revision = 0;
    // The screenshot's modification time, milliseconds since 1970.
    std::uint64_t at = 0;

    bool operator==(const RaidReadRequest&) const = default;
};

// Shared by reference count between the runtime thread and one reader; lives until the process
// ends. The lock is held only to store, take or inspect the request; nothing in those sections can
// throw, so the lock never needs taking over.
class RaidReaderSlot {
public:
    // Replaces a waiting request (which is then never read) and wakes one waiting reader.
    void hand_over(RaidReadRequest request);
    // Waits until a request is waiting and moves it out, leaving the slot empty.
    RaidReadRequest take();
    // The same, giving up after `timeout` without a request.
    std::optional<RaidReadRequest> take_for(std::chrono::milliseconds timeout);
    // The `at` of the waiting request, without taking it.
    std::optional<std::uint64_t> look() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<RaidReadRequest> m_request;
};

}
