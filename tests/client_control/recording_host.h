#pragma once

#include "client_control/policy.h"
#include "support/temp_folder.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace client_control_test {

// Puts the process-wide document back to the empty one, as a fresh program has it: the start-up
// read installs a cached document without comparing revisions.
inline void reset_current_policy()
{
    test_support::TempFolder folder;
    test_support::write_file(folder.path() / "blank.json", "{}");
    client_control::load_cache(folder.path() / "blank.json");
}

// Stands in for the application handle: records the events sent to the windows and the stops of
// the phone companion, and runs spawned tasks on threads it joins at the end.
class RecordingHost {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    ~RecordingHost()
    {
        std::vector<std::thread> tasks;
        {
            std::lock_guard lock(m_mutex);
            tasks = std::move(m_tasks);
        }
        for (auto& task : tasks)
            task.join();
    }

    client_control::Host host(bool with_mobile_service = true)
    {
        client_control::Host host;
        host.emit = [this](std::string_view name, std::string_view payload) {
            std::lock_guard lock(m_mutex);
            m_events.push_back({ std::string(name), std::string(payload) });
            m_changed.notify_all();
        };
        host.spawn = [this](std::function<void()> task) {
            std::lock_guard lock(m_mutex);
            m_tasks.emplace_back(std::move(task));
        };
        if (with_mobile_service) {
            host.stop_mobile_service = [this] {
                std::lock_guard lock(m_mutex);
                ++m_stops;
                m_changed.notify_all();
            };
        }
        return host;
    }

    std::vector<Event> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
    }

    bool wait_for_stops(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_stops >= count; });
    }

    int stops()
    {
        std::lock_guard lock(m_mutex);
        return m_stops;
    }

    std::size_t spawned()
    {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<std::thread> m_tasks;
    int m_stops = 0;
};

}
