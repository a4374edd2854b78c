#pragma once

// A small blocking HTTPS client on libcurl, shared by the poll and the live stream. Internal to
// client_control: it exists for their time limits (head, silence) and for prompt stopping.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace client_control::detail {

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    // 0 disables a limit. `head` counts from the start of the request, `silence` is the longest gap
    // without any byte received, while waiting for the head as well as between pieces of the body.
    std::chrono::milliseconds connect_timeout { 0 };
    std::chrono::milliseconds head_timeout { 0 };
    std::chrono::milliseconds silence_timeout { 0 };
    // The whole transfer, head and body.
    std::chrono::milliseconds total_timeout { 0 };
    // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries: the address is kept (and checked against the
    // certificate) while the connection goes elsewhere. Tests point service names at 127.0.0.1 this way.
    std::vector<std::string> connect_to;
};

struct HttpHead {
    long status = 0;
    std::optional<std::string> content_type; // first Content-Type header, surrounding blanks trimmed
    std::optional<std::uint64_t> content_length; // first Content-Length header, when it is a number
};

enum class FetchEnd {
    Complete, // the body ended normally
    Stopped, // a callback or the stop token ended the transfer
    Failed, // connection, TLS, time limit or protocol failure
};

class HttpClient {
public:
    // `ca_file` empty means the system's trust store.
    // No client when its protocol (https only) and verification options do not take.
    static std::expected<HttpClient, std::string> create(std::string user_agent, std::string ca_file);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // GET. `on_head` sees the final reply head and returns false to drop the reply; `on_data` gets
    // each piece of the body and returns false to end the transfer. Redirects are never followed.
    FetchEnd get(HttpRequest const& request, std::function<bool(HttpHead const&)> const& on_head,
        std::function<bool(std::string_view)> const& on_data, std::stop_token stop = {});
    // Why the last `get` failed, in curl's words; empty after one that did not fail.
    std::string const& last_error() const;

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

// Sleeps for `duration` unless `stop` is requested first; false when stopped.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

}
