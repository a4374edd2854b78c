#pragma once

// The game-status dashboard: the game servers' clock, estimated from the HTTP date of the status
// service's clock reply, and the publisher's global status line, cached for 60 s for the process.

#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace shell {
class Window;
}

namespace dashboard {

struct Status {
    std::optional<double> serverTime; // seconds since 1970, with fraction
    std::uint64_t clockObservedAt = 0; // ms
    std::optional<std::int64_t> status;
    std::string message;
    std::uint64_t fetchedAt = 0; // ms

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Status>("struct Status", field("serverTime", &Status::serverTime),
            field("clockObservedAt", &Status::clockObservedAt), field("status", &Status::status),
            field("message", &Status::message), field("fetchedAt", &Status::fetchedAt));
    }
};

// The age header as the estimate takes it: a decimal number limited to 0..86,400, else 0.
double age_seconds(std::optional<std::string_view> header);

struct Options {
    std::string origin; // the status service
    std::string ca_file; // empty: the system's trust store
    std::chrono::milliseconds timeout { 6'000 };
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    std::function<std::uint64_t()> now_ms;
};

class Dashboard {
public:
    explicit Dashboard(Options options);

    // The cached result while it is younger than 60 s, else a fresh one; "dashboard.offline" only
    // when no HTTP client can be built.
    Result<Status> status();

private:
    Options m_options;
    std::mutex m_lock; // held for a whole refresh, so one runs at a time
    std::optional<std::pair<Status, std::chrono::steady_clock::time_point>> m_cached;
};

// The process's dashboard at the built-in status service.
Dashboard& process_dashboard();

// The body of `dashboard_status` (the command table admits only "main").
Result<Status> dashboard_status(const shell::Window& caller);

}
