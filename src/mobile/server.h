#pragma once

// The phone service's HTTP and WebSocket server on one listening socket.

#include "base/result.h"
#include "mobile/routes.h"

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace mobile {

// Incoming limits: a phone sends short GET requests and nothing the live channel reads.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kMaxIncomingMessage = 1024;
inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::size_t kMaxConnectionsPerPeer = 8;
inline constexpr std::chrono::seconds kRequestTimeout { 15 };
// The last places are kept for addresses that hold almost none, so that a few hosts holding their
// full share cannot take every place; while they are in use a request must come sooner.
inline constexpr std::size_t kReservedConnections = 8;
inline constexpr std::size_t kReservedPerPeer = 2;
inline constexpr std::chrono::seconds kBusyRequestTimeout { 3 };

class Server {
public:
    // Opens the listening socket on exactly `address` and `port` (0: any free port):
    // "mobile.portInUse" when another socket listens there, "mobile.failed" for any other failure.
    static Result<std::shared_ptr<Server>> listen(boost::asio::io_context::executor_type executor,
        const std::array<std::uint8_t, 4>& address, std::uint16_t port);
    ~Server();

    // The port read back from the bound socket.
    std::uint16_t port() const { return m_port; }

    // Starts the accept loop; each connection is served on a task of its own. `ended` runs when the
    // loop ends, whether by `close` or on its own.
    void run(RouteState state, std::function<void()> ended);

    // Closes the listening socket; connections already accepted are not cut.
    void close();

    struct Parts;

private:
    explicit Server(std::unique_ptr<Parts> parts, std::uint16_t port);
    std::shared_ptr<Parts> m_parts;
    std::uint16_t m_port = 0;
};

}
