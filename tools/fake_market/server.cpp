#include "fake_market/server.h"

#include "test_server/listener.h"
#include "test_server/script.h"

#include "base/json_value.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

namespace fake_market {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

    std::string lower(std::string text)
    {
        std::transform(
            text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    std::uint64_t now_seconds()
    {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }

    // The value of `key` in a query or cookie text of `separator`-joined "key=value" pairs.
    std::string pair_value(const std::string& text, const std::string& key, char separator)
    {
        std::size_t at = 0;
        while (at <= text.size()) {
            auto end = text.find(separator, at);
            if (end == std::string::npos)
                end = text.size();
            auto pair = text.substr(at, end - at);
            while (!pair.empty() && pair.front() == ' ')
                pair.erase(0, 1);
            if (pair.starts_with(key + "="))
                return pair.substr(key.size() + 1);
            at = end + 1;
        }
        return {};
    }

    std::string mode_of_code(const std::string& code)
    {
        if (code == "PVE")
            return "pve";
        if (code == "SEASON")
            return "pvp-season";
        return "regular";
    }

    Service service_of(const std::string& path)
    {
        if (path == "/api/market/snapshot")
            return Service::snapshot;
        if (path == "/api/be/items")
            return Service::site;
        if (path == "/api/intelligence")
            return Service::intelligence;
        if (path == "/api/be/weather")
            return Service::weather;
        if (path == "/api/clock")
            return Service::clock;
        if (path == "/api/global/status")
            return Service::status;
        return Service::feed;
    }

    std::uint64_t now_milliseconds()
    {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }

    // The eight traders, each restocking an hour from now.
    std::string traders_body()
    {
        static const char* const ids[] = { "54cb50c76803fa8b248b4571", "54cb57776803fa99248b456e",
            "58330581ace78e27b8b10cee", "5935c25fb3acc3127c3d8cd9", "5a7c2eca46aef81a7ca2145d",
            "5ac3b934156ae10c4430e83c", "5c0647fdd443bc2504c2d371", "6617beeaa9cfa777ca915b7c" };
        auto now = now_milliseconds();
        nlohmann::json traders = nlohmann::json::array();
        for (const auto* id : ids)
            traders.push_back({ { "id", id }, { "nextRestock", now + 3'600'000 } });
        return nlohmann::json { { "checkedAt", now }, { "traders", traders } }.dump();
    }

    // An HTTP date (IMF-fixdate) of `seconds` since 1970.
    std::string http_date(std::uint64_t seconds)
    {
        std::time_t time = static_cast<std::time_t>(seconds);
        std::tm parts {};
        gmtime_r(&time, &parts);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        return text;
    }

    struct Answer {
        int status = 200;
        std::vector<std::string> headers;
        std::string body;
        bool stall = false;
        std::optional<std::size_t> stated_length;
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
    std::vector<Item> items;

    mutable std::mutex mutex;
    test_server::Script<Service, Behaviour, Request, &Request::service> script;
    // Last, so that it stops before what its connections use goes away.
    std::unique_ptr<test_server::Listener> listener;

    Answer answer_for(const Request& request, const Behaviour& behaviour)
    {
        Answer answer;
        answer.status = behaviour.status;
        answer.headers = behaviour.headers;
        answer.stall = behaviour.stall;
        if (behaviour.location) {
            answer.status = 302;
            answer.headers.push_back("Location: " + *behaviour.location);
            return answer;
        }
        if (behaviour.status != 200)
            return answer;
        answer.headers.push_back("Content-Type: application/json");

        std::string body;
        if (request.service == Service::snapshot) {
            auto mode = pair_value(request.query, "mode", '&');
            auto etag = behaviour.etag.value_or("\"" + mode + "-1\"");
            auto asked = request.header("if-none-match");
            if (!etag.empty() && asked && *asked == etag) {
                answer.status = 304;
                answer.headers = behaviour.headers;
                auto checked = behaviour.checked_at.value_or(std::to_string(now_seconds()));
                if (!checked.empty())
                    answer.headers.push_back("x-market-checked-at: " + checked);
                answer.headers.push_back("ETag: " + etag);
                return answer;
            }
            if (!etag.empty())
                answer.headers.push_back("ETag: " + etag);
            body = snapshot_body(items, mode, behaviour.fetched_at.value_or(now_seconds()), behaviour.count);
            if (!behaviour.prices.empty()) {
                auto document = nlohmann::json::parse(body);
                for (auto& quote : document["quotes"]) {
                    if (auto price = behaviour.prices.find(quote["id"].get<std::string>());
                        price != behaviour.prices.end())
                        quote["price"] = price->second;
                }
                body = document.dump();
            }
        } else if (request.service == Service::site) {
            auto code = pair_value(request.header("cookie").value_or(""), "tm_game_mode", ';');
            auto records = site_records(items, mode_of_code(code), behaviour.count);
            auto game_mode = behaviour.game_mode.value_or(code);
            switch (behaviour.site_shape) {
            case SiteShape::array:
                body = records;
                break;
            case SiteShape::object:
                body = R"({"gameMode":")" + game_mode + R"(","items":)" + records + "}";
                break;
            case SiteShape::text:
                body = R"({"gameMode":")" + game_mode + R"(","items":")" + site_text_form(records) + "\"}";
                break;
            }
        } else if (request.service == Service::intelligence) {
            auto kind = pair_value(request.query, "kind", '&');
            if (kind == "traders")
                body = traders_body();
            else if (kind == "weather")
                body = nlohmann::json {
                    { "source", "tarkov-market" }, { "weather", "Clear" }, { "checkedAt", now_milliseconds() }
                }.dump();
            else
                body = R"({"items":[]})";
        } else if (request.service == Service::weather) {
            body = R"({"weather":"Clear"})";
        } else if (request.service == Service::clock) {
            // The server's own date unless the behaviour brings one (or an empty header list).
            if (std::none_of(behaviour.headers.begin(), behaviour.headers.end(),
                    [](const std::string& header) { return lower(header).starts_with("date:"); }))
                answer.headers.push_back("Date: " + http_date(now_seconds()));
            body = std::to_string(now_seconds());
        } else if (request.service == Service::status) {
            body = R"({"status":0,"message":""})";
        } else {
            auto mode = request.path.substr(1, request.path.size() - std::string("/items").size() - 1);
            body = feed_body(items, mode, behaviour.count);
        }
        if (behaviour.body)
            body = *behaviour.body;
        if (behaviour.gzip) {
            body = gzip(body);
            if (behaviour.corrupt_gzip && body.size() > 64) {
                for (std::size_t at = body.size() / 2; at < body.size() / 2 + 16; ++at)
                    body[at] = static_cast<char>(body[at] ^ 0x5a);
            }
            answer.headers.push_back("Content-Encoding: " + behaviour.encoding_name);
        }
        if (behaviour.over_long_length)
            answer.stated_length = 30'000'000;
        answer.body = std::move(body);
        return answer;
    }

    void serve(test_server::Connection& connection)
    {
        auto& stream = connection.stream;
        boost::system::error_code error;
        boost::beast::flat_buffer buffer;
        http::request<http::empty_body> parsed;
        http::read(stream, buffer, parsed, error);
        if (error)
            return;
        Request request;
        std::string target(parsed.target());
        auto question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos)
            request.query = target.substr(question + 1);
        for (const auto& field : parsed)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.service = service_of(request.path);
        Behaviour behaviour = script.take(request.service);
        bool known = request.service != Service::feed || request.path.ends_with("/items");
        Answer answer;
        if (known) {
            answer = answer_for(request, behaviour);
        } else {
            answer.status = 404;
        }
        script.record(std::move(request));
        send(stream, answer);
    }

    void send(test_server::Stream& stream, const Answer& answer)
    {
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Status\r\n";
        for (const auto& header : answer.headers)
            head += header + "\r\n";
        bool carries_body = answer.status >= 200 && answer.status != 204 && answer.status != 304;
        if (carries_body)
            head += "Content-Length: " + std::to_string(answer.stated_length.value_or(answer.body.size()))
                + "\r\n";
        head += "Connection: close\r\n\r\n";
        boost::system::error_code error;
        asio::write(stream, asio::buffer(head), error);
        if (error || !carries_body)
            return;
        if (!answer.stall) {
            asio::write(stream, asio::buffer(answer.body), error);
            return;
        }
        asio::write(
            stream, asio::buffer(answer.body.data(), std::min<std::size_t>(answer.body.size(), 100)), error);
        // Silent until the client leaves or the server stops.
        char sink[256];
        while (!error)
            stream.read_some(asio::buffer(sink), error);
    }
};

std::expected<std::unique_ptr<Server>, std::string> Server::start(
    const fake_client_control::Certificates& certificates, std::size_t item_limit)
{
    auto impl = std::make_unique<Impl>();
    try {
        impl->items = load_items();
        if (impl->items.size() > item_limit)
            impl->items.resize(item_limit);
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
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

const std::vector<Item>& Server::items() const { return m_impl->items; }

void Server::set(Service service, Behaviour behaviour) { m_impl->script.set(service, std::move(behaviour)); }

void Server::queue(Service service, Behaviour behaviour)
{
    m_impl->script.queue(service, std::move(behaviour));
}

std::vector<Request> Server::requests(Service service) const { return m_impl->script.requests(service); }

bool Server::wait_for_requests(Service service, std::size_t count, std::chrono::milliseconds timeout) const
{
    return m_impl->script.wait_for_requests(service, count, timeout);
}

void Server::stop()
{
    if (!m_impl)
        return;
    m_impl->listener->stop();
    m_impl->script.wake();
}

}
