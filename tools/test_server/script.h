#pragma once

// What a fake service answers and what it received: per key (a route, a service, an endpoint) a
// standing behaviour that queued ones override once each, and the log of the requests it took,
// which tests read and wait on.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace test_server {

template <class Key, class Behaviour, class Request, Key Request::*KeyOf> class Script {
public:
    void set(Key key, Behaviour behaviour)
    {
        std::lock_guard lock(m_mutex);
        m_standing[key] = std::move(behaviour);
    }

    void queue(Key key, Behaviour behaviour)
    {
        std::lock_guard lock(m_mutex);
        m_queued[key].push_back(std::move(behaviour));
    }

    // The oldest queued behaviour for `key`, else its standing one.
    Behaviour take(Key key)
    {
        std::lock_guard lock(m_mutex);
        auto& waiting = m_queued[key];
        if (!waiting.empty()) {
            auto behaviour = std::move(waiting.front());
            waiting.pop_front();
            return behaviour;
        }
        return m_standing[key];
    }

    void record(Request request)
    {
        {
            std::lock_guard lock(m_mutex);
            m_log.push_back(std::move(request));
        }
        m_changed.notify_all();
    }

    std::vector<Request> requests(Key key) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Request> found;
        for (const auto& request : m_log) {
            if (request.*KeyOf == key)
                found.push_back(request);
        }
        return found;
    }

    bool wait_for_requests(Key key, std::size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            auto seen = std::count_if(
                m_log.begin(), m_log.end(), [&](const Request& request) { return request.*KeyOf == key; });
            return static_cast<std::size_t>(seen) >= count;
        });
    }

    // Wakes every waiter, as a stopping service does.
    void wake() { m_changed.notify_all(); }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<Key, Behaviour> m_standing;
    std::map<Key, std::deque<Behaviour>> m_queued;
    std::vector<Request> m_log;
};

}
