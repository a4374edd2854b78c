#pragma once

// A stand-in for the maker's update service: HTTPS on 127.0.0.1 with a test authority, serving
// files (manifest, installers, patches) with single byte ranges and If-Range, keeping connections
// alive, and applying scripted faults to the requests it serves. It records every request.

#include "fake_client_control/test_ca.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_update_server {

using Clock = std::chrono::steady_clock;

struct Fault {
    enum class Kind {
        drop, // close the connection after `bytes` of the body
        stall, // pause `pause` after `bytes` of the body, then go on
        stall_head, // pause `pause` before the head
        wrong_range, // answer another Content-Range (the right bytes, a total one larger)
        ignore_range, // answer 200 with the whole file
        status, // answer `status` with an empty body
        redirect, // answer `status` (302 unless set) with Location `location`
        long_body, // send `bytes` more than asked for, with a Content-Range of the asked bytes
    };
    Kind kind = Kind::drop;
    std::uint64_t bytes = 0;
    std::chrono::milliseconds pause { 0 };
    int status = 0;
    std::string location;
    // Probes ("bytes=0-0") are left alone unless this is set.
    bool probes_too = false;
};

struct Request {
    std::string path; // without the query
    std::string query; // after "?"
    std::map<std::string, std::string> headers; // names in lower case
    int status = 0; // what was answered
    Clock::time_point received_at;

    std::string header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool is_probe() const { return header("range") == "bytes=0-0"; }
};

class Server {
public:
    static std::expected<std::unique_ptr<Server>, std::string> start(
        const fake_client_control::Certificates& certificates, std::uint16_t port = 0);
    ~Server();

    std::uint16_t port() const;
    std::string origin() const; // "https://127.0.0.1:<port>"

    // Serves `bytes` at `path` (replacing what was there); `etag` empty sends none. `ranges` false
    // makes the path answer every request with the whole file.
    void set_file(const std::string& path, std::string bytes, std::string etag = {}, bool ranges = true);
    // Faults are used once each, in order, by the next matching requests of `path`.
    void queue_fault(const std::string& path, Fault fault);
    std::size_t queued_faults(const std::string& path) const; // still to strike
    // Every body written at most this fast per connection (bytes per second); 0: no cap.
    void set_rate_limit(std::uint64_t bytes_per_second);
    // Range requests of `path` (probes left out) wait before their answer until `count` of them
    // are waiting at once, then all go ahead, and later ones are answered at once. A test can thus
    // be sure that that many workers are under way before any fault strikes. The wait ends after
    // 5 s (a test that holds gives its client longer response and progress time-outs, so a client
    // that sends fewer requests is answered, not timed out) and when the server stops.
    void hold_until_concurrent(const std::string& path, std::size_t count);
    // The most range requests of `path` (probes left out) that were being answered at once.
    std::size_t most_concurrent(const std::string& path) const;

    std::vector<Request> requests(const std::string& path) const;
    std::vector<Request> range_requests(const std::string& path) const; // probes left out
    void clear_requests();
    std::size_t connections() const; // accepted so far

    void stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

}
