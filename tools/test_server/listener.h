#pragma once

// A TLS listener on 127.0.0.1 for the fake services that tests and benchmarks start: it accepts on
// a thread of its own, serves each connection on another after the TLS handshake, and at stop
// wakes every blocked accept, read and pause so that every thread ends.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace test_server {

using Clock = std::chrono::steady_clock;
using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// One accepted connection, handed to the service once its handshake is done.
struct Connection {
    Stream& stream;
    Clock::time_point connected_at;
    // Cleared for a connection that must end without TLS's goodbye, as a broken network would.
    bool goodbye = true;
    // Called once the socket is closed.
    std::function<void()> closed;
};

class Listener {
public:
    using Serve = std::function<void(Connection&)>;

    // Listens on `port` (0: any free one) with the PEM certificate chain and key.
    static std::expected<std::unique_ptr<Listener>, std::string> start(
        std::string_view certificate_pem, std::string_view key_pem, Serve serve, std::uint16_t port = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const;
    std::string origin() const; // "https://127.0.0.1:<port>"
    // Connections accepted so far.
    std::size_t accepted() const;

    // Waits for `duration`; false when the listener stops first.
    bool pause(std::chrono::milliseconds duration) const;

    // Idempotent; the destructor stops too.
    void stop();

private:
    struct State;
    explicit Listener(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}
