#pragma once

// A misbehaving peer on 127.0.0.1 for the tests of network clients: plain TCP, each accepted
// connection handed to a function of the test on the peer's own thread, one after the other. Its
// writes never raise SIGPIPE, so the test process keeps the default action and a client in it that
// would raise one ends the test.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

class LoopbackPeer {
public:
    // `serve` gets the connection and whether the peer is stopping; the peer closes it afterwards.
    using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    explicit LoopbackPeer(Serve serve)
        : m_serve(std::move(serve))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~LoopbackPeer()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // 0 when the peer could not listen.
    std::uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Connections accepted so far.
    int accepted() const { return m_accepted; }

    // Sends all of `bytes` unless the connection fails or the peer stops; false then.
    static bool send_all(int fd, std::string_view bytes, const std::atomic<bool>& stopping)
    {
        while (!bytes.empty() && !stopping) {
            auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return bytes.empty();
    }

    // Sends `byte` `count` times, one every `pause`, until the connection fails or the peer stops.
    static void trickle(int fd, char byte, std::size_t count, std::chrono::milliseconds pause,
        const std::atomic<bool>& stopping)
    {
        for (std::size_t i = 0; i < count && !stopping; ++i) {
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(pause);
        }
    }

private:
    void run()
    {
        while (!m_stopping) {
            pollfd waiting { m_listener, POLLIN, 0 };
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_accepted;
            m_serve(fd, m_stopping);
            ::close(fd);
        }
    }

    Serve m_serve;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_accepted { 0 };
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
};

}
