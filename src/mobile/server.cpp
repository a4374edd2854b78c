#include "mobile/server.h"

#include "base/uuid.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

namespace mobile {

namespace {

    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    using tcp = asio::ip::tcp;
    using Request = http::request<http::empty_body>;
    using Socket = websocket::stream<beast::tcp_stream>;

    std::string_view text_of(beast::string_view value) { return { value.data(), value.size() }; }

    std::optional<std::string_view> header(const Request& request, http::field name)
    {
        auto found = request.find(name);
        if (found == request.end())
            return std::nullopt;
        return header_text(text_of(found->value()));
    }

    Reply empty(unsigned status) { return Reply { status, {}, {} }; }

    Reply method_not_allowed() { return Reply { 405, { { "allow", "GET,HEAD" } }, {} }; }

    Reply plain(unsigned status, std::string_view text)
    {
        Reply reply { status, { { "content-type", "text/plain; charset=utf-8" } }, {} };
        reply.body.assign(text.begin(), text.end());
        return reply;
    }

    // The WebSocket layer's refusal of a request that is no opening handshake.
    std::optional<Reply> handshake_refusal(const Request& request)
    {
        if (request.method() != http::verb::get)
            return plain(405, "Request method must be `GET`");
        auto connection = request.find(http::field::connection);
        if (connection == request.end() || !http::token_list(connection->value()).exists("upgrade"))
            return plain(400, "Connection header did not include 'upgrade'");
        auto upgrade = request.find(http::field::upgrade);
        if (upgrade == request.end() || !beast::iequals(upgrade->value(), "websocket"))
            return plain(400, "`Upgrade` header did not include 'websocket'");
        auto version = request.find(http::field::sec_websocket_version);
        if (version == request.end() || version->value() != "13")
            return plain(400, "`Sec-WebSocket-Version` header did not include '13'");
        if (request.find(http::field::sec_websocket_key) == request.end())
            return plain(400, "`Sec-WebSocket-Key` header missing");
        if (request.version() != 11)
            return plain(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
        return std::nullopt;
    }

    std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

    Reply state_reply(const RouteState& state)
    {
        std::string text;
        try {
            text = snapshot_text(state);
        } catch (const std::exception& failed) {
            Reply reply = plain(500, failed.what());
            reply.headers.emplace_back("cache-control", "no-store");
            reply.headers.emplace_back("referrer-policy", "no-referrer");
            return reply;
        }
        Reply reply { 200,
            { { "content-type", "application/json" }, { "cache-control", "no-store" },
                { "referrer-policy", "no-referrer" } },
            {} };
        reply.body.assign(text.begin(), text.end());
        return reply;
    }

    // Every route but the live channel's upgrade.
    Reply answer(const RouteState& state, const Request& request, std::string_view path)
    {
        auto host = header(request, http::field::host);
        auto cookie = header(request, http::field::cookie);
        if (path == "/") {
            if (!state.lifetime->open() || !host || *host != state.expected_host)
                return empty(403);
            Reply reply = serve_asset(state.files, "mobile.html");
            reply.headers.emplace_back("set-cookie", session_cookie(state.session_token));
            return reply;
        }
        if (path == "/state")
            return check_session(state, host, cookie) ? state_reply(state) : empty(404);
        auto asset = decode_asset_path(path.substr(1));
        if (!asset)
            return plain(400, "Invalid URL");
        if (!check_session(state, host, cookie) || !asset_allowed(*asset))
            return empty(404);
        return serve_asset(state.files, *asset);
    }

    // The channel of one phone: the WebSocket, its ticker and send deadline, and its permit. Only
    // touched on the connection's strand.
    struct Channel {
        Channel(Socket socket, Permits::Permit held)
            : ws(std::move(socket))
            , ticker(ws.get_executor())
            , deadline(ws.get_executor())
            , pinger(ws.get_executor())
            , permit(std::move(held))
        {
        }
        // Drops the connection without a close message and returns the permit at once.
        void end()
        {
            if (ended)
                return;
            ended = true;
            ticker.cancel();
            deadline.cancel();
            pinger.cancel();
            // Dropped at once, with whatever a stalled phone has not taken yet.
            beast::error_code ignored;
            auto& socket = beast::get_lowest_layer(ws).socket();
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            permit.release();
        }

        Socket ws;
        asio::steady_timer ticker;
        asio::steady_timer deadline;
        asio::steady_timer pinger;
        Permits::Permit permit;
        bool ended = false;
        // The ping the phone has yet to answer, and when it last answered one.
        std::string awaited;
        bool outstanding = false;
        bool pinging = false;
        std::chrono::steady_clock::time_point answered = std::chrono::steady_clock::now();
    };

    // A phone must answer, within `limit`, a ping that follows everything sent before it. One that
    // stops reading, or drops off the network, cannot, whether a snapshot is being sent or not; a
    // pong it makes up without reading does not carry the ping's text.
    asio::awaitable<void> keep_alive(std::shared_ptr<Channel> channel, std::chrono::milliseconds limit)
    {
        std::weak_ptr<Channel> weak = channel;
        auto interval = std::max(limit / 4, std::chrono::milliseconds(1));
        channel->ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
            auto held = weak.lock();
            if (held && kind == websocket::frame_type::pong && held->outstanding
                && text_of(payload) == held->awaited) {
                held->outstanding = false;
                held->answered = std::chrono::steady_clock::now();
            }
        });
        while (!channel->ended) {
            if (std::chrono::steady_clock::now() - channel->answered > limit) {
                channel->end();
                break;
            }
            if (!channel->outstanding && !channel->pinging) {
                channel->outstanding = true;
                channel->pinging = true;
                // Unpredictable, so that a pong sent without reading the ping cannot carry it.
                channel->awaited = base::random_uuid();
                channel->ws.async_ping(websocket::ping_data(channel->awaited), [weak](beast::error_code) {
                    if (auto held = weak.lock())
                        held->pinging = false;
                });
            }
            beast::error_code failed;
            channel->pinger.expires_after(interval);
            co_await channel->pinger.async_wait(asio::redirect_error(asio::use_awaitable, failed));
        }
    }

    // Messages from the phone are read and dropped; the end of the stream ends the channel.
    asio::awaitable<void> drain_incoming(std::shared_ptr<Channel> channel)
    {
        beast::flat_buffer buffer;
        while (!channel->ended) {
            beast::error_code failed;
            co_await channel->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, failed));
            if (failed)
                break;
            buffer.consume(buffer.size());
        }
        channel->end();
    }

    asio::awaitable<void> live_socket(Socket socket, RouteState state, Permits::Permit permit)
    {
        auto executor = socket.get_executor();
        auto channel = std::make_shared<Channel>(std::move(socket), std::move(permit));
        std::weak_ptr<Channel> weak = channel;
        // A stop ends the channel at once, also in the middle of a send.
        auto attached = state.lifetime->attach([weak, executor] {
            asio::post(executor, [weak] {
                if (auto held = weak.lock())
                    held->end();
            });
        });
        if (!attached) {
            channel->end();
            co_return;
        }
        asio::co_spawn(executor, drain_incoming(channel), asio::detached);
        asio::co_spawn(executor, keep_alive(channel, state.answer_timeout), asio::detached);

        std::string last;
        auto next = std::chrono::steady_clock::now();
        while (!channel->ended) {
            beast::error_code failed;
            channel->ticker.expires_at(next);
            co_await channel->ticker.async_wait(asio::redirect_error(asio::use_awaitable, failed));
            if (channel->ended || !state.lifetime->open())
                break;
            std::string text = snapshot_text(state);
            if (text != last) {
                // A phone that stops reading loses its channel instead of holding a send forever.
                channel->deadline.expires_after(state.send_timeout);
                channel->deadline.async_wait([weak](beast::error_code expired) {
                    if (!expired)
                        if (auto held = weak.lock())
                            held->end();
                });
                channel->ws.text(true);
                co_await channel->ws.async_write(
                    asio::buffer(text), asio::redirect_error(asio::use_awaitable, failed));
                channel->deadline.cancel();
                if (failed || channel->ended)
                    break;
                last = std::move(text);
            }
            // Ticks that came due during a slow send follow at once, one after another.
            next += kLiveTick;
        }
        channel->end();
        state.lifetime->detach(*attached);
    }

    // A refusal ends its connection, so that a peer cannot hold a connection (and the room of a
    // phone) by asking again and again for what it may not have.
    bool ends_connection(unsigned status)
    {
        return status == 403 || status == 404 || status == 429 || status == 431;
    }

    // Clears `keep_alive` when the reply is a refusal.
    asio::awaitable<void> write_reply(beast::tcp_stream& stream, const Request& request, Reply reply,
        bool& keep_alive, beast::error_code& failed)
    {
        keep_alive = keep_alive && !ends_connection(reply.status);
        http::response<http::vector_body<std::uint8_t>> response { static_cast<http::status>(reply.status),
            request.version() };
        for (const auto& [name, value] : reply.headers)
            response.insert(name, value);
        response.body() = std::move(reply.body);
        response.content_length(response.body().size());
        response.keep_alive(keep_alive);
        stream.expires_after(kRequestTimeout);
        if (request.method() == http::verb::head) {
            http::response_serializer<http::vector_body<std::uint8_t>> serializer { response };
            co_await http::async_write_header(
                stream, serializer, asio::redirect_error(asio::use_awaitable, failed));
        } else {
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, failed));
        }
    }

    std::string peer_of(beast::tcp_stream& stream)
    {
        beast::error_code failed;
        auto peer = stream.socket().remote_endpoint(failed);
        return failed ? std::string() : peer.address().to_string();
    }

    // Accepts the live channel's upgrade once the access checks pass; answers the refusal otherwise.
    asio::awaitable<void> upgrade(beast::tcp_stream& stream, Request request, const RouteState& state,
        bool& upgraded, bool& keep_alive, beast::error_code& failed)
    {
        std::optional<Reply> refusal = handshake_refusal(request);
        Permits::Permit permit;
        if (!refusal) {
            auto host = header(request, http::field::host);
            auto origin = header(request, http::field::origin);
            if (!check_session(state, host, header(request, http::field::cookie)))
                refusal = empty(404);
            else if (!origin || *origin != "http://" + std::string(*host))
                refusal = empty(403);
            else if (!(permit = Permits::try_take(state.permits, peer_of(stream))))
                refusal = empty(429);
        }
        if (refusal) {
            co_await write_reply(stream, request, std::move(*refusal), keep_alive, failed);
            co_return;
        }
        upgraded = true;
        stream.expires_never();
        Socket ws(std::move(stream));
        ws.set_option(websocket::stream_base::timeout {
            std::chrono::seconds(10), websocket::stream_base::none(), false });
        ws.read_message_max(kMaxIncomingMessage);
        co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, failed));
        if (failed)
            co_return;
        co_await live_socket(std::move(ws), state, std::move(permit));
    }

    // The open connections, in all and per peer address, so that one host on the network cannot
    // take every connection there is.
    class Tally {
    public:
        bool try_add(const asio::ip::address& peer)
        {
            std::lock_guard lock(m_mutex);
            auto& mine = m_per_peer[peer];
            bool reserved = m_total >= kMaxConnections - kReservedConnections && mine >= kReservedPerPeer;
            if (m_total >= kMaxConnections || mine >= kMaxConnectionsPerPeer || reserved) {
                if (mine == 0)
                    m_per_peer.erase(peer);
                return false;
            }
            ++mine;
            ++m_total;
            return true;
        }
        // Whether the reserved places are being used.
        bool busy()
        {
            std::lock_guard lock(m_mutex);
            return m_total > kMaxConnections - kReservedConnections;
        }
        void remove(const asio::ip::address& peer)
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_per_peer.find(peer); found != m_per_peer.end() && --found->second == 0)
                m_per_peer.erase(found);
            --m_total;
        }

    private:
        std::mutex m_mutex;
        std::size_t m_total = 0;
        std::map<asio::ip::address, std::size_t> m_per_peer;
    };

    struct ConnectionCount {
        ConnectionCount(std::shared_ptr<Tally> shared, asio::ip::address from)
            : tally(std::move(shared))
            , peer(std::move(from))
        {
        }
        ~ConnectionCount() { tally->remove(peer); }
        ConnectionCount(const ConnectionCount&) = delete;
        ConnectionCount& operator=(const ConnectionCount&) = delete;
        std::shared_ptr<Tally> tally;
        asio::ip::address peer;
    };

    // `held` counts this connection until its task ends.
    asio::awaitable<void> serve(tcp::socket socket, RouteState state, std::shared_ptr<ConnectionCount> held)
    {
        try {
            beast::tcp_stream stream(std::move(socket));
            beast::flat_buffer buffer(2 * kMaxHeaderBytes);
            while (true) {
                http::request_parser<http::empty_body> parser;
                parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
                beast::error_code failed;
                stream.expires_after(held->tally->busy() ? kBusyRequestTimeout : kRequestTimeout);
                co_await http::async_read(
                    stream, buffer, parser, asio::redirect_error(asio::use_awaitable, failed));
                if (failed) {
                    if (failed == http::error::header_limit || failed == http::error::buffer_overflow) {
                        Request request;
                        request.version(11);
                        Reply too_large = empty(431);
                        bool ends = false;
                        co_await write_reply(stream, request, std::move(too_large), ends, failed);
                    }
                    break;
                }
                Request request = parser.release();
                std::string_view target = text_of(request.target());
                bool keep_alive = request.keep_alive();
                if (target.empty() || target.front() != '/') {
                    Reply invalid = plain(400, "Invalid URL");
                    bool ends = false;
                    co_await write_reply(stream, request, std::move(invalid), ends, failed);
                    break;
                }
                std::string_view path = path_of(target);
                if (request.method() != http::verb::get && request.method() != http::verb::head) {
                    Reply not_allowed = method_not_allowed();
                    co_await write_reply(stream, request, std::move(not_allowed), keep_alive, failed);
                } else if (path == "/live") {
                    bool upgraded = false;
                    co_await upgrade(stream, std::move(request), state, upgraded, keep_alive, failed);
                    if (upgraded)
                        co_return;
                } else {
                    Reply routed = answer(state, request, path);
                    co_await write_reply(stream, request, std::move(routed), keep_alive, failed);
                }
                if (failed || !keep_alive)
                    break;
            }
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } catch (...) {
            // A connection's failure stays with that connection.
        }
    }

    bool transient(const beast::error_code& failed)
    {
        return failed == asio::error::connection_aborted || failed == asio::error::no_descriptors
            || failed == asio::error::no_buffer_space || failed == asio::error::no_memory
            || failed == asio::error::connection_reset || failed == asio::error::interrupted
            || failed == asio::error::try_again;
    }

}

struct Server::Parts {
    Parts(asio::io_context::executor_type io, asio::strand<asio::io_context::executor_type> serial)
        : io_executor(io)
        , strand(serial)
        , acceptor(serial)
    {
    }
    asio::io_context::executor_type io_executor;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    std::shared_ptr<Tally> connections = std::make_shared<Tally>();
};

Server::Server(std::unique_ptr<Parts> parts, std::uint16_t port)
    : m_parts(std::move(parts))
    , m_port(port)
{
}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::listen(
    asio::io_context::executor_type executor, const std::array<std::uint8_t, 4>& address, std::uint16_t port)
{
    auto parts = std::make_unique<Parts>(executor, asio::make_strand(executor));
    auto& acceptor = parts->acceptor;
    tcp::endpoint endpoint(asio::ip::address_v4(address), port);
    beast::error_code failed;
    acceptor.open(endpoint.protocol(), failed);
    // On Linux this only lets the port be bound again while connections of an earlier run linger
    // in TIME_WAIT (as Windows allows by default); it never lets two sockets listen on one port.
    if (!failed)
        acceptor.set_option(asio::socket_base::reuse_address(true), failed);
    if (!failed)
        acceptor.bind(endpoint, failed);
    if (failed == asio::error::address_in_use)
        return std::unexpected(std::string(kPortInUse));
    if (!failed)
        acceptor.listen(128, failed);
    if (failed == asio::error::address_in_use)
        return std::unexpected(std::string(kPortInUse));
    if (failed)
        return std::unexpected(std::string(kFailed));
    auto bound = acceptor.local_endpoint(failed);
    if (failed)
        return std::unexpected(std::string(kFailed));
    return std::shared_ptr<Server>(new Server(std::move(parts), bound.port()));
}

void Server::run(RouteState state, std::function<void()> ended)
{
    auto parts = m_parts;
    auto loop = [](std::shared_ptr<Parts> parts, RouteState state) -> asio::awaitable<void> {
        while (parts->acceptor.is_open()) {
            tcp::socket socket(asio::make_strand(parts->io_executor));
            beast::error_code failed;
            co_await parts->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, failed));
            if (failed == asio::error::operation_aborted || !parts->acceptor.is_open())
                break;
            if (failed) {
                if (!transient(failed))
                    break;
                asio::steady_timer pause(parts->strand, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, failed));
                continue;
            }
            auto peer = socket.remote_endpoint(failed);
            if (failed || !parts->connections->try_add(peer.address())) {
                socket.close(failed);
                continue;
            }
            auto held = std::make_shared<ConnectionCount>(parts->connections, peer.address());
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket), state, std::move(held)), asio::detached);
        }
        beast::error_code ignored;
        parts->acceptor.close(ignored);
    };
    asio::co_spawn(
        parts->strand, loop(parts, std::move(state)), [ended = std::move(ended)](std::exception_ptr) {
            if (ended)
                ended();
        });
}

void Server::close()
{
    auto parts = m_parts;
    asio::post(parts->strand, [parts] {
        beast::error_code ignored;
        parts->acceptor.close(ignored);
    });
}

}
