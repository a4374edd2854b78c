#include "base/error.h"
#include "base/result.h"
#include "obs/client.h"

namespace obs {

namespace {

    // The longest replies read: a channel, a share link; a publish answer carries a little state.
    constexpr std::size_t kChannelReplyCap = 8'192;
    constexpr std::size_t kShareReplyCap = 2'048;
    constexpr std::size_t kPublishReplyCap = 65'536;
    constexpr std::chrono::milliseconds kShareTimeout { 30'000 };
    // A reply is an object of a few members; its state is some dozens of values at most.
    constexpr std::size_t kReplyValues = 1'024;

    bool success(long status) { return status >= 200 && status <= 299; }

    Result<Value> parse_reply(const std::string& body)
    {
        auto parsed = base::json::parse(body, kReplyValues);
        if (!parsed)
            return base::error_message(kNetwork);
        return std::move(*parsed);
    }

    const std::string* text_member(const Value& value, const char* key)
    {
        if (!value.is_object())
            return nullptr;
        auto found = value.find(key);
        if (found == value.end() || !found->is_string())
            return nullptr;
        return &found->get_ref<const std::string&>();
    }

    Result<void> set_status(Obs& obs, std::string_view text)
    {
        auto status = obs.status->lock();
        if (!status)
            return base::error_message(kSave);
        **status = std::string(text);
        return {};
    }

    bool is_share_url(const std::string& url, const std::string& site)
    {
        const std::string prefix = site + "/r/";
        constexpr std::string_view suffix = ".png";
        if (!url.starts_with(prefix) || !url.ends_with(suffix))
            return false;
        auto code = std::string_view(url).substr(prefix.size());
        if (code.size() < suffix.size())
            return false;
        code.remove_suffix(suffix.size());
        return is_share_code(code);
    }

}

std::optional<Client::Reply> Client::post(std::string_view path,
    const std::optional<std::string>& write_token, const Value& body, std::chrono::milliseconds timeout,
    std::size_t cap)
{
    http::HttpRequest request;
    request.url = m_service.site + std::string(path);
    request.headers.push_back("Content-Type: application/json");
    if (write_token)
        request.headers.push_back("Authorization: Bearer " + *write_token);
    request.total_timeout = timeout;
    request.body = base::json::to_text(body);

    Reply reply;
    bool too_long = false;
    auto result = m_http.get(
        request,
        [&](const http::HttpHead& head) {
            reply.status = head.status;
            if (success(head.status) && head.content_length && *head.content_length > cap) {
                too_long = true;
                return false;
            }
            return true;
        },
        [&](std::string_view piece) {
            if (!success(reply.status))
                return true;
            if (reply.body.size() + piece.size() > cap) {
                too_long = true;
                return false;
            }
            reply.body.append(piece);
            return true;
        });
    if (too_long || result.end != http::FetchEnd::Complete)
        return std::nullopt;
    return reply;
}

Result<std::shared_ptr<Client>> client(const Service& service)
{
    http::ClientOptions options;
    // No user agent and no redirects: a 3xx is an answer and fails the status checks.
    options.ca_file = service.ca_file;
    auto http = http::HttpClient::create(std::move(options));
    if (!http)
        return base::error_message(kNetwork);
    return std::make_shared<Client>(std::move(*http), service);
}

Result<Value> publish(Client& client, const Stored& record, std::string_view kind, const Value& payload)
{
    Value body = { { "channel", record.channel }, { "kind", std::string(kind) },
        { "options", record.options }, { "result", payload } };
    auto reply = client.post("/api/obs/publish", record.writeToken, body, kRequestTimeout, kPublishReplyCap);
    if (!reply || !success(reply->status))
        return base::error_message(kNetwork);
    return parse_reply(reply->body);
}

Result<ObsStatus> pair(Obs& obs, bool renew, bool enable)
{
    auto pairing = obs.pairing.lock();
    if (!pairing)
        return base::error_message(kSave);
    Stored old;
    {
        auto record = obs.record->lock();
        if (!record)
            return base::error_message(kSave);
        old = **record;
    }
    if (!renew && old.paired())
        return status(obs);

    Value options = old.options;
    if (enable)
        options["enabled"] = true;
    auto made = TRY(client(obs.service));
    auto reply = made->post("/api/obs/channels", std::nullopt, Value { { "options", options } },
        kRequestTimeout, kChannelReplyCap);
    if (!reply)
        return base::error_message(kNetwork);
    if (!success(reply->status)) {
        switch (reply->status) {
        case 404:
        case 502:
        case 503:
        case 504:
            return base::error_message(kUnavailable);
        case 429:
            return base::error_message(kRateLimit);
        default:
            return base::error_message(kNetwork);
        }
    }
    auto parsed = TRY(parse_reply(reply->body));
    const auto* id = text_member(parsed, "id");
    const auto* read_token = text_member(parsed, "readToken");
    const auto* write_token = text_member(parsed, "writeToken");
    if (!id || !is_channel_id(*id) || !read_token || !is_token(*read_token) || !write_token
        || !is_token(*write_token))
        return base::error_message(kNetwork);
    auto given = parsed.find("options");
    auto new_options = TRY(normalize_options(given == parsed.end() ? Value() : *given));

    Stored fresh { *id, *read_token, *write_token, std::move(new_options) };
    TRY(save_channel(obs, fresh));
    if (old.paired())
        (void)publish(*made, old, "revoke", Value());
    TRY(set_status(obs, "ready"));
    return status(obs);
}

Result<std::string> share(Obs& obs, const Value& result)
{
    TRY(pair(obs, false, false));
    Stored record;
    {
        auto shared = obs.record->lock();
        if (!shared)
            return base::error_message(kSave);
        record = **shared;
    }
    auto made = TRY(client(obs.service));
    Value body = { { "channel", record.channel }, { "options", record.options }, { "result", result } };
    auto reply = made->post("/api/obs/shares", record.writeToken, body, kShareTimeout, kShareReplyCap);
    if (!reply || !success(reply->status))
        return base::error_message(kNetwork);
    auto parsed = TRY(parse_reply(reply->body));
    const auto* url = text_member(parsed, "url");
    if (!url || !is_share_url(*url, obs.service.site))
        return base::error_message(kNetwork);
    return *url;
}

}
