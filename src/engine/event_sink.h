#pragma once

// Where the back end's events go: the shell delivers each one to every window. The Engine only
// needs this much of the shell, so the seam is kept here and the shell implements it at setup.

#include "base/result.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Queues `event` with its JSON `payload` for every window. Must not take the Engine lock.
    virtual Result<void> emit(std::string_view event, std::string payload) = 0;
};

// Keeps every event in the order it arrived, for tests of the callers.
class RecordingSink final : public EventSink {
public:
    struct Event {
        std::string name;
        std::string payload;
        bool operator==(const Event&) const = default;
    };

    Result<void> emit(std::string_view event, std::string payload) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({ std::string(event), std::move(payload) });
        return {};
    }

    std::vector<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

}
