#include "fake_feedback/server.h"

#include "test_server/listener.h"
#include "test_server/script.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace fake_feedback {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

    constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
    constexpr std::size_t kImageLimit = 2'097'152;

    std::string lower(std::string text)
    {
        std::transform(
            text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    std::string encode_base64(std::string_view bytes)
    {
        std::string out(4 * ((bytes.size() + 2) / 3), '\0');
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(written));
        return out;
    }

    // Strict enough for a stand-in: the text must be what encoding the decoded bytes gives back.
    std::optional<std::string> decode_base64(const std::string& text)
    {
        if (text.size() % 4 != 0)
            return std::nullopt;
        std::string out(text.size() / 4 * 3, '\0');
        int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        if (written < 0)
            return std::nullopt;
        std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
        out.resize(static_cast<std::size_t>(written) - padding);
        if (encode_base64(out) != text)
            return std::nullopt;
        return out;
    }

    bool is_hex_key(std::string_view key)
    {
        return key.size() == 64
            && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    }

    bool is_uuid(std::string_view text)
    {
        if (text.size() != 36)
            return false;
        for (std::size_t at = 0; at < text.size(); ++at) {
            bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
            if (hyphen ? text[at] != '-' : std::isxdigit(static_cast<unsigned char>(text[at])) == 0)
                return false;
        }
        return true;
    }

    Endpoint endpoint_of(const std::string& method, const std::string& path)
    {
        if (!path.starts_with(kBasePath))
            return Endpoint::other;
        auto rest = path.substr(kBasePath.size());
        if (method == "GET" && rest == "/pending")
            return Endpoint::pending;
        if (method == "GET" && rest == "/quota")
            return Endpoint::quota;
        if (method == "POST" && rest == "/submit")
            return Endpoint::submit;
        if (method == "POST" && rest == "/fetch")
            return Endpoint::fetch;
        if (method == "POST" && rest == "/ack")
            return Endpoint::ack;
        if (method == "POST" && rest == "/clear")
            return Endpoint::clear;
        return Endpoint::other;
    }

    std::uint64_t now_milliseconds()
    {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }

    struct Answer {
        int status = 200;
        std::vector<std::string> headers;
        std::string body;
        bool drop = false;
        bool stall = false;
        bool cut_short = false;
    };

    Answer json_answer(int status, const Json& body) { return { status, {}, body.dump() }; }

    // The member under which a waiting report keeps the bytes it is sent as.
    constexpr const char* kRawText = "\x01raw";

    std::string report_text(const Json& report)
    {
        if (report.is_object() && report.contains(kRawText))
            return report[kRawText].get<std::string>();
        return report.dump();
    }
    Answer error_answer(int status, const std::string& text)
    {
        return json_answer(status, { { "error", text } });
    }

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
    Options options;

    mutable std::mutex mutex;
    std::set<std::string> reviewer_keys;
    std::deque<Json> waiting;
    std::set<std::string> received_ids;
    std::set<std::string> kept;
    std::map<std::string, std::size_t> used;
    test_server::Script<Endpoint, Behaviour, Request, &Request::endpoint> script;
    // Last, so that it stops before what its connections use goes away.
    std::unique_ptr<test_server::Listener> listener;

    std::optional<std::string> bearer(const Request& request) const
    {
        auto value = request.header("authorization");
        if (!value || !value->starts_with("Bearer "))
            return std::nullopt;
        return value->substr(7);
    }

    Answer quota_answer(const std::string& key) const
    {
        auto count = used.contains(key) ? used.at(key) : 0;
        return json_answer(200,
            { { "limit", options.quota_limit },
                { "remaining", options.quota_limit > count ? options.quota_limit - count : 0 } });
    }

    Answer submit(const Request& request, const std::string& key)
    {
        Json body;
        try {
            body = Json::parse(request.body);
        } catch (...) {
            return error_answer(400, "Feedback body is not JSON.");
        }
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string()
            || !is_uuid(body["id"].get<std::string>()))
            return error_answer(400, "Feedback id is missing.");
        auto outcome = body.value("outcome", Json()).is_string() ? body["outcome"].get<std::string>() : "";
        if (outcome != "wrong" && outcome != "missed")
            return error_answer(400, "Feedback outcome is not known.");
        if (!body.contains("metadata") || !body["metadata"].is_object())
            return error_answer(400, "Feedback metadata is missing.");
        std::optional<std::string> image;
        if (body.contains("image") && body["image"].is_string())
            image = decode_base64(body["image"].get<std::string>());
        if (!image || image->size() < 8 || image->size() > kImageLimit || !image->starts_with(kPngSignature))
            return error_answer(400, "Feedback image is not a PNG.");
        auto id = body["id"].get<std::string>();
        if (!received_ids.contains(id)) {
            if (used[key] >= options.quota_limit)
                return error_answer(429, "Daily feedback limit reached. Try again tomorrow.");
            ++used[key];
            received_ids.insert(id);
            auto metadata = body["metadata"];
            metadata["submittedOutcome"] = outcome;
            waiting.push_back(report(id, *image, metadata, now_milliseconds()));
        }
        auto answer = quota_answer(key);
        auto document = Json::parse(answer.body);
        document["accepted"] = true;
        document["id"] = id;
        answer.body = document.dump();
        return answer;
    }

    Answer ack(const Request& request)
    {
        Json body;
        try {
            body = Json::parse(request.body);
        } catch (...) {
            return error_answer(400, "Acknowledgement body is not JSON.");
        }
        if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array() || body["ids"].size() != 1
            || !body["ids"][0].is_string())
            return error_answer(400, "Acknowledge one report at a time.");
        auto id = body["ids"][0].get<std::string>();
        auto found = std::find_if(waiting.begin(), waiting.end(), [&](const Json& report) {
            return report.is_object() && report.contains("id") && report["id"] == id;
        });
        if (found == waiting.end() || kept.contains(id))
            return json_answer(200, { { "deleted", 0 } });
        waiting.erase(found);
        return json_answer(200, { { "deleted", 1 } });
    }

    Answer clear(const Request& request)
    {
        Json body;
        try {
            body = Json::parse(request.body);
        } catch (...) {
            return error_answer(400, "Clear body is not JSON.");
        }
        if (!body.is_object() || body.value("confirm", Json()) != Json(kClearConfirmation))
            return error_answer(400, "Queue clearing was not confirmed.");
        auto cleared = waiting.size();
        waiting.clear();
        return json_answer(200, { { "cleared", cleared } });
    }

    Answer answer_for(const Request& request)
    {
        std::lock_guard lock(mutex);
        auto key = bearer(request);
        switch (request.endpoint) {
        case Endpoint::quota:
        case Endpoint::submit:
            if (!key || !is_hex_key(*key))
                return error_answer(401, "Client identity required.");
            return request.endpoint == Endpoint::quota ? quota_answer(*key) : submit(request, *key);
        case Endpoint::pending:
        case Endpoint::fetch:
        case Endpoint::ack:
        case Endpoint::clear:
            if (!key || !reviewer_keys.contains(*key))
                return error_answer(401, "Reviewer key not accepted.");
            if (request.endpoint == Endpoint::pending)
                return json_answer(200, { { "pending", waiting.size() } });
            if (request.endpoint == Endpoint::fetch) {
                std::string reports = R"({"reports":[)";
                for (std::size_t at = 0; at < waiting.size() && at < options.batch_size; ++at) {
                    if (at > 0)
                        reports.push_back(',');
                    reports.append(report_text(waiting[at]));
                }
                return Answer { 200, {}, reports + "]}" };
            }
            return request.endpoint == Endpoint::ack ? ack(request) : clear(request);
        case Endpoint::other:
            break;
        }
        return error_answer(404, "Not found.");
    }

    void serve(test_server::Connection& connection)
    {
        auto& stream = connection.stream;
        boost::system::error_code error;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        http::read_header(stream, buffer, parser, error);
        if (error)
            return;
        if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::write(stream, asio::buffer(go_on.data(), go_on.size()), error);
            if (error)
                return;
        }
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
        request.endpoint = endpoint_of(request.method, request.path);

        Behaviour behaviour = script.take(request.endpoint);
        Answer answer;
        if (!behaviour.drop && !(behaviour.status && behaviour.body))
            answer = answer_for(request);
        if (behaviour.status)
            answer.status = *behaviour.status;
        if (behaviour.body)
            answer.body = *behaviour.body;
        answer.headers.insert(answer.headers.end(), behaviour.headers.begin(), behaviour.headers.end());
        answer.drop = behaviour.drop;
        answer.stall = behaviour.stall;
        answer.cut_short = behaviour.cut_short;
        script.record(std::move(request));
        if (answer.drop) {
            connection.goodbye = false;
            return;
        }
        send(stream, answer);
    }

    void send(test_server::Stream& stream, const Answer& answer)
    {
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Status\r\n";
        head += "Content-Type: application/json\r\n";
        for (const auto& header : answer.headers)
            head += header + "\r\n";
        head += "Content-Length: " + std::to_string(answer.body.size() + (answer.cut_short ? 100 : 0))
            + "\r\n";
        head += "Connection: close\r\n\r\n";
        boost::system::error_code error;
        asio::write(stream, asio::buffer(head), error);
        if (error)
            return;
        if (!answer.stall) {
            asio::write(stream, asio::buffer(answer.body), error);
            return;
        }
        asio::write(
            stream, asio::buffer(answer.body.data(), std::min<std::size_t>(answer.body.size(), 10)), error);
        // Silent until the client leaves or the server stops.
        char sink[256];
        while (!error)
            stream.read_some(asio::buffer(sink), error);
    }
};

std::expected<std::unique_ptr<Server>, std::string> Server::start(
    const fake_client_control::Certificates& certificates, Options options)
{
    auto impl = std::make_unique<Impl>();
    impl->options = options;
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

std::string Server::base() const { return origin() + std::string(kBasePath); }

void Server::add_reviewer_key(const std::string& key)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->reviewer_keys.insert(key);
}

void Server::add_report(Json report)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->waiting.push_back(std::move(report));
}

void Server::add_raw_report(std::optional<std::string> id, std::string text)
{
    Json report = { { "id", id ? Json(*id) : Json() }, { kRawText, std::move(text) } };
    add_report(std::move(report));
}

void Server::keep(const std::string& id)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->kept.insert(id);
}

void Server::set_batch_size(std::size_t size)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->options.batch_size = size;
}

std::vector<Json> Server::reports() const
{
    std::lock_guard lock(m_impl->mutex);
    return { m_impl->waiting.begin(), m_impl->waiting.end() };
}

void Server::set(Endpoint endpoint, Behaviour behaviour)
{
    m_impl->script.set(endpoint, std::move(behaviour));
}

void Server::queue(Endpoint endpoint, Behaviour behaviour)
{
    m_impl->script.queue(endpoint, std::move(behaviour));
}

std::vector<Request> Server::requests(Endpoint endpoint) const { return m_impl->script.requests(endpoint); }

std::size_t Server::quota_used(const std::string& client_key) const
{
    std::lock_guard lock(m_impl->mutex);
    auto found = m_impl->used.find(client_key);
    return found == m_impl->used.end() ? 0 : found->second;
}

void Server::stop()
{
    if (m_impl)
        m_impl->listener->stop();
}

Json Server::report(const std::string& id, std::string_view image, Json metadata, std::uint64_t received_at)
{
    return { { "id", id }, { "image", encode_base64(image) }, { "metadata", std::move(metadata) },
        { "receivedAt", received_at } };
}

std::string Server::png_like(std::size_t size)
{
    std::string bytes(kPngSignature);
    if (size > bytes.size())
        bytes.append(size - bytes.size(), 'x');
    return bytes;
}

}
