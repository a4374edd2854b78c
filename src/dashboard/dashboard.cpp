#include "dashboard/dashboard.h"

#include "base/clock.h"
#include "base/error.h"
#include "http/header_values.h"
#include "http/http_client.h"
#include "market/market.h"
#include "market/replies.h"

#include <charconv>
#include <cmath>

namespace dashboard {

namespace {

    constexpr std::string_view kOffline = "dashboard.offline";
    constexpr auto kLifetime = std::chrono::seconds(60);
    // The replies are a number and a short object; anything longer is not read.
    constexpr std::size_t kBodyLimit = 65'536;
    // The answers are a number and an object of a few members; of either only a value or two is kept.
    constexpr std::size_t kBodyValues = 1'024;
    constexpr double kPlausible = 86'400;

    struct Reply {
        long status = 0;
        http::HttpHead head;
        std::optional<std::string> body; // whole and within the limit
    };

    std::optional<Reply> get(http::HttpClient& client, std::string url, std::vector<std::string> headers,
        std::chrono::milliseconds timeout)
    {
        http::HttpRequest request;
        request.url = std::move(url);
        request.headers = std::move(headers);
        request.total_timeout = timeout;
        Reply reply;
        bool headed = false;
        bool too_long = false;
        std::string body;
        auto result = client.get(
            request,
            [&](const http::HttpHead& head) {
                headed = true;
                reply.status = head.status;
                reply.head = head;
                if (head.content_length && *head.content_length > kBodyLimit) {
                    too_long = true;
                    return false;
                }
                return true;
            },
            [&](std::string_view piece) {
                if (body.size() + piece.size() > kBodyLimit) {
                    too_long = true;
                    return false;
                }
                body.append(piece);
                return true;
            });
        if (!headed)
            return std::nullopt;
        if (result.end == http::FetchEnd::Complete && !too_long)
            reply.body = std::move(body);
        return reply;
    }

    std::optional<base::json::Value> json_body(const Reply& reply)
    {
        if (!reply.body)
            return std::nullopt;
        auto parsed = base::json::parse(*reply.body, kBodyValues);
        if (!parsed)
            return std::nullopt;
        return std::move(*parsed);
    }

    double seconds_between(
        std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
    {
        return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
    }

}

double age_seconds(std::optional<std::string_view> header)
{
    if (!header || !http::usable_header(*header))
        return 0;
    std::string_view text = *header;
    double value = 0;
    auto [end, error]
        = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return 0;
    return std::clamp(value, 0.0, kPlausible);
}

Dashboard::Dashboard(Options options)
    : m_options(std::move(options))
{
    if (!m_options.monotonic_now)
        m_options.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    if (!m_options.now_ms)
        m_options.now_ms = [] { return base::now_ms(); };
}

Result<Status> Dashboard::status()
{
    std::lock_guard guard(m_lock);
    if (m_cached && m_options.monotonic_now() - m_cached->second < kLifetime)
        return m_cached->first;

    http::ClientOptions client_options;
    client_options.user_agent = "Tollenbrook";
    client_options.ca_file = m_options.ca_file;
    // A redirect may lead on twice, to https only (the client speaks nothing else).
    client_options.follow_redirect = [](std::string_view, std::size_t visited) { return visited <= 2; };
    auto client = http::HttpClient::create(std::move(client_options));
    if (!client)
        return base::error_message(kOffline);

    Status result;
    auto t0 = m_options.monotonic_now();
    auto clock = get(*client, m_options.origin + "/api/clock?_=" + std::to_string(m_options.now_ms()),
        { "Cache-Control: no-cache" }, m_options.timeout);
    if (clock && clock->status >= 200 && clock->status <= 299) {
        auto now_ms = m_options.now_ms();
        std::optional<double> candidate;
        auto date = clock->head.header("date");
        if (date && http::usable_header(*date)) {
            if (auto seconds = market::http_date(*date, now_ms / 1000))
                candidate = static_cast<double>(*seconds) + age_seconds(clock->head.header("age"));
        }
        auto body = json_body(*clock);
        if (!candidate && body && body->is_number())
            candidate = body->get<double>();
        auto round_trip = seconds_between(t0, m_options.monotonic_now());
        double local = static_cast<double>(now_ms) / 1000;
        if (candidate && now_ms != 0 && std::isfinite(*candidate)
            && std::fabs(*candidate - local) <= kPlausible)
            result.serverTime = *candidate + std::min(0.5 * round_trip, 3.0);
    }
    result.clockObservedAt = m_options.now_ms();

    auto global = get(*client, m_options.origin + "/api/global/status", {}, m_options.timeout);
    if (global && global->status < 400) {
        if (auto document = json_body(*global); document && document->is_object()) {
            if (auto status = document->find("status"); status != document->end()
                && status->is_number_integer()
                && !(status->is_number_unsigned() && status->get<std::uint64_t>() > INT64_MAX))
                result.status = status->get<std::int64_t>();
            if (auto message = document->find("message"); message != document->end() && message->is_string()
                && !message->get_ref<const std::string&>().empty())
                result.message = message->get<std::string>();
        }
    }
    result.fetchedAt = m_options.now_ms();
    m_cached = std::pair { result, m_options.monotonic_now() };
    return result;
}

Dashboard& process_dashboard()
{
    static Dashboard dashboard([] {
        auto services = market::service_addresses();
        Options options;
        options.origin = services.status_origin;
        options.ca_file = services.ca_file;
        return options;
    }());
    return dashboard;
}

Result<Status> dashboard_status(const shell::Window&)
{
    try {
        return process_dashboard().status();
    } catch (...) {
        return base::error_message(kOffline);
    }
}

}
