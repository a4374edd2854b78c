#pragma once

// A small blocking HTTPS client on libcurl, shared by client control and the update transfers. It
// exists for their time limits (head, silence, whole request), for prompt stopping and for a
// redirect rule that the caller decides.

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

namespace http {

struct Header {
    std::string name;
    std::string value;
};

// The parts of an absolute URL that origin checks need; the port is the scheme's default when
// the URL names none.
struct UrlParts {
    std::string scheme; // lower case
    std::string host; // lower case
    std::uint16_t port = 0;
    std::string path; // "/" when the address has none
    std::string user;
    std::string password;
    bool has_credentials = false; // a user or password was given, even an empty one
};

std::expected<UrlParts, std::string> parse_url(std::string_view url);
bool same_origin(const UrlParts& a, const UrlParts& b);

// `relative` read against `base`, as a browser resolves a Location header.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view relative);

// The standard reason phrase of a status ("Partial Content"), or "<unknown status code>".
std::string_view reason_phrase(long status);

// Where requests go: the system's proxy settings (the environment), straight to the server, or
// through one proxy.
struct Proxy {
    enum class Mode { system, none, url };
    Mode mode = Mode::system;
    std::string url;
};

// Name lookups and TLS sessions shared by several clients (the workers of one transfer), each
// client still used by one thread at a time. Connections are not shared: each client keeps its own.
class ConnectionShare;
std::shared_ptr<ConnectionShare> make_connection_share();

struct ClientOptions {
    std::string user_agent;
    std::string ca_file; // empty: the system's trust store
    std::chrono::milliseconds connect_timeout { 0 }; // 0: libcurl's default
    bool http1_only = false;
    Proxy proxy;
    std::chrono::seconds keepalive_idle { 0 }; // TCP keep-alive after this idle time; 0: off
    std::chrono::seconds max_connection_idle { 0 }; // reuse a kept connection only this long; 0: default
    long max_kept_connections = 0; // 0: libcurl's default
    // Asked for every redirect answer with its resolved target and the number of URLs visited so
    // far (the first included). Empty, or false: the redirect answer is the reply. When the target
    // has another origin, Authorization, Cookie and Proxy-Authorization are not sent there.
    std::function<bool(std::string_view target, std::size_t visited)> follow_redirect;
    std::shared_ptr<ConnectionShare> share;
};

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    // 0 disables a limit. `head` counts from the start of the request, `silence` is the longest gap
    // without any byte received, while waiting for the head as well as between pieces of the body,
    // `body_gap` is the longest wait for each piece of the body (the first counted from the head),
    // `total_timeout` bounds the whole request, head and body.
    std::chrono::milliseconds connect_timeout { 0 };
    std::chrono::milliseconds head_timeout { 0 };
    std::chrono::milliseconds silence_timeout { 0 };
    std::chrono::milliseconds body_gap { 0 };
    std::chrono::milliseconds total_timeout { 0 };
    // The longest wait for the whole body, counted from the end of the head; 0 disables it.
    std::chrono::milliseconds body_timeout { 0 };
    // Set: the request is a POST carrying these bytes (the caller names their Content-Type among
    // `headers`). A redirect that is followed is then repeated as a GET, as browsers do.
    std::optional<std::string> body;
    // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries: the address is kept (and checked against the
    // certificate) while the connection goes elsewhere. Tests point service names at 127.0.0.1 this way.
    std::vector<std::string> connect_to;
};

struct HttpHead {
    long status = 0;
    std::optional<std::string> content_type; // first Content-Type header, surrounding blanks trimmed
    std::optional<std::uint64_t> content_length; // first Content-Length header, when it is a number
    std::vector<Header> headers; // of the final reply, in arrival order

    // The first header of that name (compared without case), surrounding blanks trimmed.
    std::optional<std::string> header(std::string_view name) const;
};

enum class FetchEnd {
    Complete, // the body ended normally
    Stopped, // a callback or the stop token ended the transfer
    Failed, // connection, TLS, time limit or protocol failure
};

enum class Limit { none, head, silence, body_gap, total, body };

struct FetchResult {
    FetchEnd end = FetchEnd::Failed;
    Limit expired = Limit::none; // which time limit ended a failed transfer
    std::string error; // libcurl's description of a failure
};

class HttpClient {
public:
    // Fails with libcurl's text when an option does not take (a proxy URL it refuses, for one).
    static std::expected<HttpClient, std::string> create(ClientOptions options);
    static std::expected<HttpClient, std::string> create(std::string user_agent, std::string ca_file);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // GET, or POST when the request has a body. `on_head` sees the final reply head and returns false to drop
    // the reply; `on_data` gets each piece of the body and returns false to end the transfer.
    FetchResult get(const HttpRequest& request, const std::function<bool(const HttpHead&)>& on_head,
        const std::function<bool(std::string_view)>& on_data, std::stop_token stop = {});

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

// Sleeps for `duration` unless `stop` is requested first; false when stopped.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

}
