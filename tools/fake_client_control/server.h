#pragma once

// A stand-in for the maker's client-control service: HTTPS on 127.0.0.1 with a test authority,
// answering "/api/client/control" and "/api/client/control/live" from scripts that tests set, and
// recording every connection. Tests start and stop it themselves.

#include "fake_client_control/test_ca.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_client_control {

using Clock = std::chrono::steady_clock;

// One write of the body, sent after a pause.
struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause { 0 };
};

// One scripted answer.
struct Reply {
    std::chrono::milliseconds head_pause { 0 }; // silence before the head is sent
    int status = 200;
    std::optional<std::string> content_type; // no header when absent
    std::vector<std::string> extra_headers; // "Name: value"
    std::vector<Piece> body;
    // Without a length the body runs until the connection closes, as an event stream does.
    bool length_delimited = true;
    // After the body, keep the connection open and silent until the client leaves.
    bool hold_open = false;
};

// `text` cut into pieces at the given byte offsets, each piece after `pause`.
std::vector<Piece> split_at(const std::string& text, const std::vector<std::size_t>& offsets,
    std::chrono::milliseconds pause = std::chrono::milliseconds(20));

// `text` sent one byte at a time.
std::vector<Piece> byte_by_byte(
    const std::string& text, std::chrono::milliseconds pause = std::chrono::milliseconds(1));

// A document answer: status 200, "application/json", the given body.
Reply document(std::string body);

// An event stream answer with the given pieces, left open afterwards unless `hold_open` is false.
Reply event_stream(std::vector<Piece> body, bool hold_open = true);

// One served request.
struct Request {
    std::string path;
    std::map<std::string, std::string> headers; // names in lower case
    Clock::time_point connected_at; // when the connection was accepted
    Clock::time_point received_at; // when the request head was read
    std::optional<Clock::time_point> closed_at; // when the connection ended
};

class Server {
public:
    static std::expected<std::unique_ptr<Server>, std::string> start(const Certificates& certificates);
    ~Server();

    std::uint16_t port() const;
    std::string origin() const; // "https://127.0.0.1:<port>"

    // Answers for `path`: queued replies are used once each in order, then the standing reply.
    // Before anything is set a path answers 404.
    void set_reply(const std::string& path, Reply reply);
    void queue_reply(const std::string& path, Reply reply);

    // Requests served so far for `path`, in arrival order.
    std::vector<Request> requests(const std::string& path) const;
    // Waits until `path` has had at least `count` requests; false after `timeout`.
    bool wait_for_requests(
        const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the `index`th request of `path` has seen its connection end.
    bool wait_for_close(const std::string& path, std::size_t index, std::chrono::milliseconds timeout) const;

    void stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

}
