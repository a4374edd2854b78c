#include "test_server/listener.h"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace test_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Listener::State {
    asio::io_context io;
    asio::ssl::context tls { asio::ssl::context::tls_server };
    tcp::acceptor acceptor { io };
    std::uint16_t port = 0;
    Serve serve;
    std::thread accept_thread;

    mutable std::mutex mutex;
    mutable std::condition_variable stopped;
    bool stopping = false;
    std::size_t accepted = 0;
    std::set<int> open_sockets;
    std::vector<std::thread> connections;

    void accept_loop()
    {
        while (true) {
            boost::system::error_code error;
            tcp::socket socket(io);
            acceptor.accept(socket, error);
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            if (error)
                continue;
            ++accepted;
            open_sockets.insert(socket.native_handle());
            connections.emplace_back([this, socket = std::move(socket), at = Clock::now()]() mutable {
                run(std::move(socket), at);
            });
        }
    }

    void run(tcp::socket socket, Clock::time_point connected_at)
    {
        const int handle = socket.native_handle();
        std::function<void()> closed;
        {
            Stream stream(socket, tls);
            boost::system::error_code error;
            stream.handshake(asio::ssl::stream_base::server, error);
            if (!error) {
                Connection connection { stream, connected_at };
                serve(connection);
                // Say goodbye properly so that a body that runs until the close ends cleanly.
                if (connection.goodbye)
                    SSL_shutdown(stream.native_handle());
                closed = std::move(connection.closed);
            }
        }
        ::shutdown(handle, SHUT_RDWR);
        boost::system::error_code ignored;
        socket.close(ignored);
        {
            std::lock_guard lock(mutex);
            open_sockets.erase(handle);
        }
        if (closed)
            closed();
    }
};

std::expected<std::unique_ptr<Listener>, std::string> Listener::start(
    std::string_view certificate_pem, std::string_view key_pem, Serve serve, std::uint16_t port)
{
    auto state = std::make_unique<State>();
    state->serve = std::move(serve);
    boost::system::error_code error;
    state->tls.use_certificate_chain(asio::buffer(certificate_pem.data(), certificate_pem.size()), error);
    if (!error)
        state->tls.use_private_key(
            asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, error);
    if (error)
        return std::unexpected("server certificate: " + error.message());
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    state->acceptor.open(endpoint.protocol(), error);
    if (!error)
        state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        state->acceptor.bind(endpoint, error);
    if (!error)
        state->acceptor.listen(128, error);
    if (error)
        return std::unexpected("listen: " + error.message());
    state->port = state->acceptor.local_endpoint().port();
    state->accept_thread = std::thread([raw = state.get()] { raw->accept_loop(); });
    return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::Listener(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

Listener::~Listener() { stop(); }

std::uint16_t Listener::port() const { return m_state->port; }

std::string Listener::origin() const { return "https://127.0.0.1:" + std::to_string(m_state->port); }

std::size_t Listener::accepted() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->accepted;
}

bool Listener::pause(std::chrono::milliseconds duration) const
{
    std::unique_lock lock(m_state->mutex);
    return !m_state->stopped.wait_for(lock, duration, [this] { return m_state->stopping; });
}

void Listener::stop()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping)
            return;
        m_state->stopping = true;
        // Wakes the blocked accept and every connection that waits on its client.
        ::shutdown(m_state->acceptor.native_handle(), SHUT_RDWR);
        for (int handle : m_state->open_sockets)
            ::shutdown(handle, SHUT_RDWR);
    }
    m_state->stopped.notify_all();
    m_state->accept_thread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_state->mutex);
        connections = std::move(m_state->connections);
    }
    for (auto& connection : connections)
        connection.join();
    boost::system::error_code ignored;
    m_state->acceptor.close(ignored);
}

}
