#pragma once

// A stand-in for the maker's overlay service on one HTTPS server at 127.0.0.1 with a per-run test
// authority. "/api/obs/channels" creates a channel (a UUID and two 43-character tokens) with the
// options it was sent; "/api/obs/publish" takes a message for a channel with its bearer write token
// ("revoke" retires the channel) and answers the viewer count; "/api/obs/shares" answers a public
// link. Switches change how each route answers; every request is recorded with its body.

#include "fake_client_control/test_ca.h"

#include "base/json_value.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_obs {

enum class Route { channels, publish, shares, other };

// How a route answers. The defaults give a good answer.
struct Behaviour {
    int status = 200; // another status answers with an empty body
    std::optional<std::string> body; // replaces the route's own body
    std::optional<std::size_t> stated_length; // a Content-Length of this many bytes instead
    bool undeclared_length = false; // no Content-Length: the body runs until the connection closes
    std::chrono::milliseconds delay { 0 }; // waits this long before it answers
    std::optional<std::string> location; // a 301 to this address
};

struct Request {
    Route route;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent
    std::string body;
    nlohmann::json json; // the body parsed; discarded when it is not JSON

    // The first header of this name, without regard to case.
    std::optional<std::string> header(const std::string& name) const;
};

struct Channel {
    std::string id;
    std::string read_token;
    std::string write_token;
    nlohmann::json options;
    bool revoked = false;
};

class Server {
public:
    static std::expected<std::unique_ptr<Server>, std::string> start(
        const fake_client_control::Certificates& certificates);
    ~Server();

    std::string origin() const; // "https://127.0.0.1:<port>"

    // The standing behaviour of a route, and one-shot behaviours used first, in order.
    void set(Route route, Behaviour behaviour);
    void queue(Route route, Behaviour behaviour);
    // The viewer count that publish answers.
    void set_viewers(std::uint64_t viewers);

    std::vector<Request> requests(Route route) const;
    bool wait_for_requests(Route route, std::size_t count, std::chrono::milliseconds timeout) const;
    std::vector<Channel> channels() const;

    void stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

}
