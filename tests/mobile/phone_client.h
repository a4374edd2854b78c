#pragma once

// A phone as the tests play it: HTTP requests and WebSocket channels to the service on loopback,
// each step bounded in time so a server that hangs fails the test instead of stalling it.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mobile_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    unsigned status = 0;
    // In the order received, names in lower case.
    Headers headers;
    std::string body;
    // Set when no answer came (connection closed, or nothing within the limit).
    std::string failure;

    std::optional<std::string> header(std::string_view name) const
    {
        for (const auto& [key, value] : headers)
            if (key == name)
                return value;
        return std::nullopt;
    }
    std::vector<std::string> header_names() const
    {
        std::vector<std::string> names;
        for (const auto& [key, value] : headers)
            names.push_back(key);
        return names;
    }
};

// Runs the io_context until `done` or `limit` has passed; on timeout the socket is closed so the
// pending operation ends before its frame goes away.
template <class Done, class Close>
bool run_until(asio::io_context& io, Done done, Close close, std::chrono::milliseconds limit = 5'000ms)
{
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
    if (done())
        return true;
    close();
    io.restart();
    io.run_for(1'000ms);
    return false;
}

inline std::string lower(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A request with the host header (none when `host` is empty), `headers`, and `connection` unless
// the headers name their own.
inline http::request<http::empty_body> request_of(http::verb method, const std::string& target,
    const Headers& headers, const std::string& host, const char* connection)
{
    http::request<http::empty_body> out { method, target, 11 };
    if (!host.empty())
        out.set(http::field::host, host);
    for (const auto& [name, value] : headers)
        out.insert(name, value);
    if (out.find(http::field::connection) == out.end())
        out.set(http::field::connection, connection);
    return out;
}

// Reads one answer from `socket` within the time limit; `head` reads no body.
inline Answer read_answer(asio::io_context& io, tcp::socket& socket, beast::flat_buffer& buffer, bool head)
{
    Answer answer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (head)
        parser.skip(true);
    beast::error_code failed;
    bool done = false;
    http::async_read(socket, buffer, parser, [&](beast::error_code ec, std::size_t) {
        failed = ec;
        done = true;
    });
    if (!run_until(
            io, [&] { return done; }, [&] { socket.close(); })) {
        answer.failure = "no answer in time";
        return answer;
    }
    if (failed) {
        answer.failure = failed.message();
        return answer;
    }
    auto response = parser.release();
    answer.status = response.result_int();
    for (const auto& field : response)
        answer.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
    answer.body = response.body();
    return answer;
}

// One HTTP/1.1 request on a connection of its own. `host` empty sends no host header.
inline Answer request(std::uint16_t port, std::string target, Headers headers, std::string host,
    http::verb method = http::verb::get, std::string raw = {})
{
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code failed;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), failed);
    if (failed)
        return Answer { .failure = failed.message() };
    std::string text = raw;
    if (text.empty()) {
        std::ostringstream written;
        written << request_of(method, target, headers, host, "close");
        text = written.str();
    }
    asio::write(socket, asio::buffer(text), failed);
    beast::flat_buffer buffer;
    return read_answer(io, socket, buffer, method == http::verb::head);
}

// One connection kept open across requests, from the loopback address `source` (any of 127.0.0.0/8,
// so the tests can play several hosts of a network).
class KeptConnection {
public:
    KeptConnection(std::uint16_t port, const std::string& source = "127.0.0.1")
        : m_socket(m_io)
    {
        m_socket.open(tcp::v4(), m_failed);
        if (!m_failed)
            m_socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), m_failed);
        if (!m_failed)
            m_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), m_failed);
    }

    // One GET, keep-alive unless `headers` say otherwise, and its answer.
    Answer ask(const std::string& target, const Headers& headers, const std::string& host)
    {
        if (m_failed)
            return Answer { .failure = m_failed.message() };
        beast::error_code failed;
        http::write(m_socket, request_of(http::verb::get, target, headers, host, "keep-alive"), failed);
        return read_answer(m_io, m_socket, m_buffer, false);
    }

    // Whether the server ends the connection within `limit` (anything it still sends is dropped).
    bool ended_within(std::chrono::milliseconds limit)
    {
        if (m_failed)
            return true;
        char sink[512];
        bool done = false;
        std::function<void()> read = [&] {
            m_socket.async_read_some(asio::buffer(sink), [&](beast::error_code ec, std::size_t) {
                if (ec)
                    done = true;
                else
                    read();
            });
        };
        read();
        return run_until(
            m_io, [&] { return done; }, [&] { m_socket.close(); }, limit);
    }

    void close()
    {
        beast::error_code ignored;
        m_socket.close(ignored);
    }

private:
    asio::io_context m_io;
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
    beast::error_code m_failed;
};

// One live channel.
class Channel {
public:
    // Connects and performs the opening handshake; `status()` tells how it went.
    // `receive_buffer` set makes the socket's receive buffer that small before it connects, so a
    // phone that stops reading backs the server's sends up soon. `source` is the loopback address
    // it connects from.
    Channel(std::uint16_t port, std::string host, std::optional<std::string> cookie,
        std::optional<std::string> origin, std::optional<int> receive_buffer = std::nullopt,
        const std::string& source = "127.0.0.1")
        : m_ws(m_io)
    {
        beast::error_code failed;
        auto& socket = beast::get_lowest_layer(m_ws).socket();
        socket.open(tcp::v4(), failed);
        if (!failed && receive_buffer)
            socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer), failed);
        if (!failed)
            socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), failed);
        if (!failed)
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), failed);
        if (failed) {
            m_failure = failed.message();
            return;
        }
        m_ws.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& out) {
            if (cookie)
                out.set(http::field::cookie, *cookie);
            if (origin)
                out.set(http::field::origin, *origin);
            else
                out.erase(http::field::origin);
        }));
        m_ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong)
                ++m_pongs;
        });
        bool done = false;
        m_ws.async_handshake(m_response, host, "/live", [&](beast::error_code ec) {
            failed = ec;
            done = true;
        });
        if (!run_until(
                m_io, [&] { return done; }, [&] { beast::get_lowest_layer(m_ws).close(); })) {
            m_failure = "no handshake answer in time";
            return;
        }
        m_status = m_response.result_int();
        if (failed && m_status == 101)
            m_failure = failed.message();
        m_open = !failed;
    }

    unsigned status() const { return m_status; }
    bool open() const { return m_open; }
    const std::string& failure() const { return m_failure; }
    // Why the channel ended, for messages.
    std::string end_reason() const { return m_timed_out ? "timed out" : m_end.message(); }
    const http::response<http::string_body>& response() const { return m_response; }
    int pongs() const { return m_pongs; }

    // The next text message, or nothing when the channel ended or nothing came within `limit`.
    std::optional<std::string> next(std::chrono::milliseconds limit = 5'000ms)
    {
        if (!m_open)
            return std::nullopt;
        beast::flat_buffer buffer;
        beast::error_code failed;
        bool done = false;
        m_ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
            failed = ec;
            done = true;
        });
        if (!run_until(
                m_io, [&] { return done; }, [&] { beast::get_lowest_layer(m_ws).close(); }, limit)) {
            m_open = false;
            m_timed_out = true;
            return std::nullopt;
        }
        if (failed) {
            m_open = false;
            m_end = failed;
            return std::nullopt;
        }
        return beast::buffers_to_string(buffer.data());
    }

    // The next message whose text holds `part`, skipping others.
    std::optional<std::string> next_holding(std::string_view part, std::chrono::milliseconds limit = 5'000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto text = next(std::max(left, 1ms));
            if (!text)
                return std::nullopt;
            if (text->find(part) != std::string::npos)
                return text;
        }
        return std::nullopt;
    }

    // Waits for the server to end the channel; true when it did within `limit` (messages before
    // the end are dropped).
    bool ends_within(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_open && std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            (void)next(std::max(left, 1ms));
        }
        return !m_open && !m_timed_out;
    }

    // Whether the server has dropped the connection within `limit`, seen without reading from it.
    bool dropped_within(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int fd = beast::get_lowest_layer(m_ws).socket().native_handle();
        while (std::chrono::steady_clock::now() < deadline) {
            tcp_info info {};
            socklen_t length = sizeof(info);
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
                || info.tcpi_state != TCP_ESTABLISHED)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Pings with the largest payload, written straight to the socket without ever waiting and
    // without reading anything, until the socket takes no more for `full` in a row (the server
    // has stopped reading, its answers filling both sides' buffers) or `limit` passes. False when
    // the connection failed meanwhile.
    bool flood_pings_without_reading(std::chrono::milliseconds full, std::chrono::milliseconds limit)
    {
        std::string frame;
        frame.push_back(static_cast<char>(0x89)); // final ping
        frame.push_back(static_cast<char>(0x80 | 125)); // masked, 125 bytes
        frame.append("\x01\x02\x03\x04", 4);
        for (int at = 0; at < 125; ++at)
            frame.push_back(static_cast<char>('p' ^ "\x01\x02\x03\x04"[at % 4]));
        int fd = beast::get_lowest_layer(m_ws).socket().native_handle();
        auto end = std::chrono::steady_clock::now() + limit;
        auto stuck_since = std::chrono::steady_clock::now();
        std::size_t at = 0;
        while (std::chrono::steady_clock::now() < end) {
            auto sent = ::send(fd, frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                at = (at + static_cast<std::size_t>(sent)) % frame.size();
                stuck_since = std::chrono::steady_clock::now();
                continue;
            }
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (std::chrono::steady_clock::now() - stuck_since >= full)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // One round of a peer that keeps its channel by guessing instead of reading: unsolicited pongs
    // carrying the texts "1" to "32", written straight to the socket, nothing read. False once the
    // server has dropped the connection.
    bool forge_pongs()
    {
        static constexpr char mask[] = "\x01\x02\x03\x04";
        std::string frames;
        for (int guess = 1; guess <= 32; ++guess) {
            auto text = std::to_string(guess);
            frames.push_back(static_cast<char>(0x8A)); // final pong
            frames.push_back(static_cast<char>(0x80 | text.size())); // masked
            frames.append(mask, 4);
            for (std::size_t at = 0; at < text.size(); ++at)
                frames.push_back(static_cast<char>(text[at] ^ mask[at % 4]));
        }
        int fd = beast::get_lowest_layer(m_ws).socket().native_handle();
        auto sent = ::send(fd, frames.data(), frames.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }

    bool send_text(const std::string& text) { return send(text, true); }
    bool send_binary(const std::string& bytes) { return send(bytes, false); }
    bool ping()
    {
        beast::error_code failed;
        m_ws.ping({}, failed);
        return !failed;
    }
    // A close from the phone; the server answers it.
    void close()
    {
        beast::error_code failed;
        bool done = false;
        m_ws.async_close(websocket::close_code::normal, [&](beast::error_code ec) {
            failed = ec;
            done = true;
        });
        run_until(
            m_io, [&] { return done; }, [&] { beast::get_lowest_layer(m_ws).close(); });
        m_open = false;
    }

private:
    bool send(const std::string& data, bool text)
    {
        beast::error_code failed;
        m_ws.text(text);
        m_ws.write(asio::buffer(data), failed);
        return !failed;
    }

    asio::io_context m_io;
    websocket::stream<beast::tcp_stream> m_ws;
    http::response<http::string_body> m_response;
    unsigned m_status = 0;
    bool m_open = false;
    bool m_timed_out = false;
    int m_pongs = 0;
    beast::error_code m_end;
    std::string m_failure;
};

}
