#include "fake_client_control/server.h"

#include "test_server/listener.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace fake_client_control {

namespace asio = boost::asio;
namespace http = boost::beast::http;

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
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Reply> standing;
    std::map<std::string, std::deque<Reply>> queued;
    std::vector<Request> log;
    // Last, so that it stops before what its connections use goes away.
    std::unique_ptr<test_server::Listener> listener;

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

    void serve(test_server::Connection& connection)
    {
        auto& stream = connection.stream;
        boost::system::error_code error;
        boost::beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        http::read(stream, buffer, request, error);
        if (error)
            return;
        Request record;
        record.path = std::string(request.target());
        for (const auto& field : request) {
            std::string name(field.name_string());
            std::transform(
                name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            record.headers[name] = std::string(field.value());
        }
        record.connected_at = connection.connected_at;
        record.received_at = Clock::now();
        std::optional<Reply> reply;
        std::size_t logged = 0;
        {
            std::lock_guard lock(mutex);
            logged = log.size();
            reply = take_reply(record.path);
            log.push_back(std::move(record));
        }
        changed.notify_all();
        connection.closed = [this, logged] {
            {
                std::lock_guard lock(mutex);
                log[logged].closed_at = Clock::now();
            }
            changed.notify_all();
        };
        if (!reply) {
            reply = Reply {};
            reply->status = 404;
        }
        answer(stream, *reply);
    }

    bool pause(std::chrono::milliseconds duration) const { return listener->pause(duration); }

    void answer(test_server::Stream& stream, const Reply& reply)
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
    auto listener = test_server::Listener::start(certificates.server_cert_pem, certificates.server_key_pem,
        [raw = impl.get()](test_server::Connection& connection) { raw->serve(connection); });
    if (!listener)
        return std::unexpected(std::move(listener.error()));
    impl->listener = std::move(*listener);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return m_impl->listener->port(); }

std::string Server::origin() const { return m_impl->listener->origin(); }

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
    m_impl->listener->stop();
    m_impl->changed.notify_all();
}

}
