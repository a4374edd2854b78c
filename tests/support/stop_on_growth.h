#pragma once
// A stop that is requested part-way through a long step, and a measure of the work the step still
// did after it: the step's memory is watched, since reading a large file or building a large
// output touches fresh pages as it goes. The process's resident size is read from /proc, its peak
// reset through /proc/self/clear_refs, so what counts is memory actually touched, not merely
// reserved.

#include <chrono>
#include <cstddef>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <unistd.h>

namespace support {

// Resident bytes of this process now.
inline std::size_t resident_now()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The most resident bytes since the last reset.
inline std::size_t resident_peak()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Starts the peak afresh from the resident size now.
inline void reset_resident_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Requests its stop once this process holds `growth` more resident bytes than when it was made
// (or at once when `growth` is 0), from a thread that looks every 100 µs. After the step,
// `touched_after_stop` tells how much further the resident peak rose once the stop was requested.
class StopOnGrowth {
public:
    explicit StopOnGrowth(std::size_t growth)
    {
        reset_resident_peak();
        std::size_t start = resident_now();
        if (growth == 0) {
            trip(start);
            return;
        }
        m_watcher = std::jthread([this, start, growth](std::stop_token done) {
            while (!done.stop_requested()) {
                std::size_t now = resident_now();
                if (now >= start + growth) {
                    trip(now);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    StopOnGrowth(const StopOnGrowth&) = delete;
    StopOnGrowth& operator=(const StopOnGrowth&) = delete;

    std::stop_token token() const { return m_stop.get_token(); }
    bool tripped() const { return m_stop.stop_requested(); }

    // Ends the watch, then the resident peak's rise above the size at the stop (all of it when
    // the stop never came).
    std::size_t touched_after_stop()
    {
        if (m_watcher.joinable()) {
            m_watcher.request_stop();
            m_watcher.join();
        }
        std::size_t peak = resident_peak();
        return peak > m_at_stop ? peak - m_at_stop : 0;
    }

private:
    void trip(std::size_t resident)
    {
        m_at_stop = resident;
        m_stop.request_stop();
    }

    std::stop_source m_stop;
    std::size_t m_at_stop = 0;
    std::jthread m_watcher;
};

}
