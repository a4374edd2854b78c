#include "fake_obs/server.h"

#include "base/uuid.h"
#include "test_server/listener.h"
#include "test_server/script.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace fake_obs {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

    std::string lower(std::string text)
    {
        std::transform(
            text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    // `length` characters of A-Z, a-z, 0-9, "-" and "_".
    std::string random_code(std::size_t length)
    {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::vector<unsigned char> bytes(length);
        RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
        std::string code;
        for (auto byte : bytes)
            code.push_back(alphabet[byte % 64]);
        return code;
    }

    Route route_of(const std::string& path)
    {
        if (path == "/api/obs/channels")
            return Route::channels;
        if (path == "/api/obs/publish")
            return Route::publish;
        if (path == "/api/obs/shares")
            return Route::shares;
        return Route::other;
    }

    struct Answer {
        int status = 200;
        std::vector<std::string> headers;
        std::string body;
        std::optional<std::size_t> stated_length;
        bool undeclared_length = false;
    };

}

std::optional<std::string> Request::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name))
            return value;
    }
    return std::nullopt;
}

struct Server::Impl {
    mutable std::mutex mutex;
    test_server::Script<Route, Behaviour, Request, &Request::route> script;
    std::vector<Channel> channels;
    std::uint64_t viewers = 0;
    // Last, so that it stops before what its connections use goes away.
    std::unique_ptr<test_server::Listener> listener;

    // The channel that the request's bearer token writes to, when it is live. Under the lock.
    Channel* authorised(const Request& request)
    {
        auto authorization = request.header("authorization").value_or("");
        if (!request.json.is_object() || !request.json.contains("channel")
            || !request.json["channel"].is_string())
            return nullptr;
        auto id = request.json["channel"].get<std::string>();
        for (auto& channel : channels) {
            if (channel.id == id && !channel.revoked && authorization == "Bearer " + channel.write_token)
                return &channel;
        }
        return nullptr;
    }

    // The route's own answer. Under the lock.
    Answer own_answer(const Request& request)
    {
        Answer answer;
        answer.headers.push_back("Content-Type: application/json");
        if (request.method != "POST" || request.route == Route::other) {
            answer.status = 404;
            return answer;
        }
        if (request.route == Route::channels) {
            Channel channel { base::random_uuid(), random_code(43), random_code(43),
                nlohmann::json::object() };
            if (request.json.is_object() && request.json.contains("options"))
                channel.options = request.json["options"];
            channels.push_back(channel);
            answer.body = nlohmann::json {
                { "id", channel.id }, { "readToken", channel.read_token },
                { "writeToken", channel.write_token }, { "options", channel.options }
            }.dump();
            return answer;
        }
        auto* channel = authorised(request);
        if (!channel) {
            answer.status = 401;
            return answer;
        }
        if (request.route == Route::publish) {
            if (request.json.value("kind", "") == "revoke")
                channel->revoked = true;
            else if (request.json.contains("options"))
                channel->options = request.json["options"];
            answer.body = nlohmann::json { { "ok", true }, { "viewers", viewers } }.dump();
            return answer;
        }
        answer.body
            = nlohmann::json { { "url", listener->origin() + "/r/" + random_code(12) + ".png" } }.dump();
        return answer;
    }

    void serve(test_server::Connection& connection)
    {
        auto& stream = connection.stream;
        boost::system::error_code error;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        http::read(stream, buffer, parser, error);
        if (error)
            return;
        const auto& parsed = parser.get();
        Request request;
        request.method = std::string(parsed.method_string());
        std::string target(parsed.target());
        request.path = target.substr(0, target.find('?'));
        for (const auto& field : parsed)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = parsed.body();
        request.json = nlohmann::json::parse(request.body, nullptr, false);
        if (request.json.is_discarded())
            request.json = nullptr;
        request.route = route_of(request.path);

        Answer answer;
        Behaviour behaviour;
        {
            std::lock_guard lock(mutex);
            behaviour = script.take(request.route);
            if (behaviour.location) {
                answer.status = 301;
                answer.headers.push_back("Location: " + *behaviour.location);
            } else if (behaviour.status != 200) {
                answer.status = behaviour.status;
            } else {
                answer = own_answer(request);
            }
            if (behaviour.body)
                answer.body = *behaviour.body;
            answer.stated_length = behaviour.stated_length;
            answer.undeclared_length = behaviour.undeclared_length;
        }
        script.record(std::move(request));
        if (behaviour.delay.count() > 0 && !listener->pause(behaviour.delay))
            return;
        send(stream, answer);
    }

    void send(test_server::Stream& stream, const Answer& answer)
    {
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Status\r\n";
        for (const auto& header : answer.headers)
            head += header + "\r\n";
        if (!answer.undeclared_length)
            head += "Content-Length: " + std::to_string(answer.stated_length.value_or(answer.body.size()))
                + "\r\n";
        head += "Connection: close\r\n\r\n";
        boost::system::error_code error;
        asio::write(stream, asio::buffer(head), error);
        if (!error)
            asio::write(stream, asio::buffer(answer.body), error);
    }
};

std::expected<std::unique_ptr<Server>, std::string> Server::start(
    const fake_client_control::Certificates& certificates)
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

std::string Server::origin() const { return m_impl->listener->origin(); }

void Server::set(Route route, Behaviour behaviour) { m_impl->script.set(route, std::move(behaviour)); }

void Server::queue(Route route, Behaviour behaviour) { m_impl->script.queue(route, std::move(behaviour)); }

void Server::set_viewers(std::uint64_t viewers)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->viewers = viewers;
}

std::vector<Request> Server::requests(Route route) const { return m_impl->script.requests(route); }

bool Server::wait_for_requests(Route route, std::size_t count, std::chrono::milliseconds timeout) const
{
    return m_impl->script.wait_for_requests(route, count, timeout);
}

std::vector<Channel> Server::channels() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->channels;
}

void Server::stop()
{
    if (!m_impl)
        return;
    m_impl->listener->stop();
    m_impl->script.wake();
}

}
