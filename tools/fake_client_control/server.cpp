#include "fake_client_control/server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace fake_client_control {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::vector<Piece> split_at(
    const std::string& text, const std::vector<std::size_t>& offsets, std::chrono::milliseconds pause)
{
    std::vector<Piece> pieces;
    std::size_t start = 0;
    for (auto offset : offsets) {
        offset = std::clamp(offset, start, text.size());
        pieces.push_back({ text.substr(start, offset - start), pause });
        start = offset;
    }
    pieces.push_back({ text.substr(start), pause });
    return pieces;
}

std::vector<Piece> byte_by_byte(const std::string& text, std::chrono::milliseconds pause)
{
    std::vector<Piece> pieces;
    for (char c : text)
        pieces.push_back({ std::string(1, c), pause });
    return pieces;
}

Reply document(std::string body)
{
    Reply reply;
    reply.content_type = "application/json";
    reply.body.push_back({ std::move(body), std::chrono::milliseconds(0) });
    return reply;
}

Reply event_stream(std::vector<Piece> body, bool hold_open)
{
    Reply reply;
    reply.content_type = "text/event-stream";
    reply.body = std::move(body);
    reply.length_delimited = false;
    reply.hold_open = hold_open;
    return reply;
}

namespace {

    const char* reason(int status)
    {
        switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
        }
    }

    bool carries_body(int status) { return status >= 200 && status != 204 && status != 304; }

}

struct Server::Impl {
    asio::io_context io;
    asio::ssl::context tls { asio::ssl::context::tls_server };
    tcp::acceptor acceptor { io };
    std::uint16_t port = 0;
    std::thread accept_thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, Reply> standing;
    std::map<std::string, std::deque<Reply>> queued;
    std::vector<Request> log;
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
            open_sockets.insert(socket.native_handle());
            connections.emplace_back([this, socket = std::move(socket), at = Clock::now()]() mutable {
                serve(std::move(socket), at);
            });
        }
    }

    std::optional<Reply> take_reply(const std::string& path)
    {
        auto queue = queued.find(path);
        if (queue != queued.end() && !queue->second.empty()) {
            auto reply = std::move(queue->second.front());
            queue->second.pop_front();
            return reply;
        }
        auto found = standing.find(path);
        if (found != standing.end())
            return found->second;
        return std::nullopt;
    }

    // False when the server is stopping.
    bool pause(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, duration, [this] { return stopping; });
    }

    void serve(tcp::socket socket, Clock::time_point connected_at)
    {
        const int handle = socket.native_handle();
        std::optional<std::size_t> logged;
        {
            asio::ssl::stream<tcp::socket&> stream(socket, tls);
            boost::system::error_code error;
            stream.handshake(asio::ssl::stream_base::server, error);
            boost::beast::flat_buffer buffer;
            http::request<http::empty_body> request;
            if (!error)
                http::read(stream, buffer, request, error);
            if (!error) {
                Request record;
                record.path = std::string(request.target());
                for (const auto& field : request) {
                    std::string name(field.name_string());
                    std::transform(name.begin(), name.end(), name.begin(),
                        [](unsigned char c) { return std::tolower(c); });
                    record.headers[name] = std::string(field.value());
                }
                record.connected_at = connected_at;
                record.received_at = Clock::now();
                std::optional<Reply> reply;
                {
                    std::lock_guard lock(mutex);
                    logged = log.size();
                    reply = take_reply(record.path);
                    log.push_back(std::move(record));
                }
                changed.notify_all();
                if (!reply) {
                    reply = Reply {};
                    reply->status = 404;
                }
                answer(stream, *reply);
            }
            // Say goodbye properly so that a body that runs until the close ends cleanly.
            SSL_shutdown(stream.native_handle());
        }
        ::shutdown(handle, SHUT_RDWR);
        boost::system::error_code ignored;
        socket.close(ignored);
        {
            std::lock_guard lock(mutex);
            open_sockets.erase(handle);
            if (logged)
                log[*logged].closed_at = Clock::now();
        }
        changed.notify_all();
    }

    void answer(asio::ssl::stream<tcp::socket&>& stream, const Reply& reply)
    {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        if (reply.content_type)
            head += "Content-Type: " + *reply.content_type + "\r\n";
        for (const auto& header : reply.extra_headers)
            head += header + "\r\n";
        if (reply.length_delimited && carries_body(reply.status)) {
            std::size_t length = 0;
            for (const auto& piece : reply.body)
                length += piece.bytes.size();
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        if (!pause(reply.head_pause))
            return;
        boost::system::error_code error;
        asio::write(stream, asio::buffer(head), error);
        for (const auto& piece : reply.body) {
            if (error || !pause(piece.pause))
                return;
            asio::write(stream, asio::buffer(piece.bytes), error);
        }
        if (error || !reply.hold_open)
            return;
        // Silent until the client leaves (or the server stops and shuts the socket down).
        char sink[256];
        while (!error)
            stream.read_some(asio::buffer(sink), error);
    }
};

std::expected<std::unique_ptr<Server>, std::string> Server::start(const Certificates& certificates)
{
    auto impl = std::make_unique<Impl>();
    boost::system::error_code error;
    impl->tls.use_certificate_chain(asio::buffer(certificates.server_cert_pem), error);
    if (!error)
        impl->tls.use_private_key(asio::buffer(certificates.server_key_pem), asio::ssl::context::pem, error);
    if (error)
        return std::unexpected("server certificate: " + error.message());
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol(), error);
    if (!error)
        impl->acceptor.bind(endpoint, error);
    if (!error)
        impl->acceptor.listen(64, error);
    if (error)
        return std::unexpected("listen: " + error.message());
    impl->port = impl->acceptor.local_endpoint().port();
    impl->accept_thread = std::thread([raw = impl.get()] { raw->accept_loop(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return m_impl->port; }

std::string Server::origin() const { return "https://127.0.0.1:" + std::to_string(m_impl->port); }

void Server::set_reply(const std::string& path, Reply reply)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->standing[path] = std::move(reply);
}

void Server::queue_reply(const std::string& path, Reply reply)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->queued[path].push_back(std::move(reply));
}

std::vector<Request> Server::requests(const std::string& path) const
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<Request> found;
    for (const auto& request : m_impl->log) {
        if (request.path == path)
            found.push_back(request);
    }
    return found;
}

bool Server::wait_for_requests(
    const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_impl->log.begin(), m_impl->log.end(),
                   [&](Request const& request) { return request.path == path; }))
            >= count;
    });
}

bool Server::wait_for_close(
    const std::string& path, std::size_t index, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (auto const& request : m_impl->log) {
            if (request.path == path && seen++ == index)
                return request.closed_at.has_value();
        }
        return false;
    });
}

void Server::stop()
{
    if (!m_impl)
        return;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stopping)
            return;
        m_impl->stopping = true;
        // Wakes the blocked accept and every connection that waits on its client.
        ::shutdown(m_impl->acceptor.native_handle(), SHUT_RDWR);
        for (int handle : m_impl->open_sockets)
            ::shutdown(handle, SHUT_RDWR);
    }
    m_impl->changed.notify_all();
    m_impl->accept_thread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_impl->mutex);
        connections = std::move(m_impl->connections);
    }
    for (auto& connection : connections)
        connection.join();
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
}

}
