#include "intelligence/intelligence.h"

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json_extents.h"
#include "base/kept_files.h"
#include "client_control/policy.h"
#include "market/market.h"
#include "shell/app.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace intelligence {

namespace {

    using Value = base::json::Value;
    using namespace std::chrono_literals;

    constexpr std::string_view kFeedState = "error.state";
    constexpr std::string_view kUnavailable = "intelligence.unavailable";
    constexpr std::string_view kSwitchedOff = "This feature is temporarily unavailable.";
    constexpr auto kFailurePause = 30s;
    constexpr auto kStaleLife = 30s;
    constexpr std::size_t kFeedLimit = 2'097'152;
    constexpr std::size_t kItemStatsLimit = 8'388'608;
    // The values a payload may hold, which the cache keeps for the feed's whole time to live: the
    // traders and weather documents are a few dozen values, the item statistics some dozens per
    // item of the game (at most about 22 MiB held per mode). A body of many tiny values
    // ("[{},{},...]") would otherwise keep dozens of times its size for an hour in each mode.
    constexpr std::size_t kFeedValues = 65'536;
    constexpr std::size_t kItemStatsValues = 131'072;

    constexpr std::array<std::string_view, 8> kTraders { "54cb50c76803fa8b248b4571",
        "54cb57776803fa99248b456e", "58330581ace78e27b8b10cee", "5935c25fb3acc3127c3d8cd9",
        "5a7c2eca46aef81a7ca2145d", "5ac3b934156ae10c4430e83c", "5c0647fdd443bc2504c2d371",
        "6617beeaa9cfa777ca915b7c" };

    bool is_unsigned(const Value& value) { return value.is_number_unsigned(); }

    // A GET's outcome: the body when it arrived whole within `limit`, else nothing.
    struct Fetched {
        bool sent = false; // a reply head arrived
        long status = 0;
        std::optional<std::string> body;
    };

    Fetched get(http::HttpClient& client, const std::string& url, std::vector<std::string> headers,
        std::chrono::milliseconds timeout, std::size_t limit)
    {
        http::HttpRequest request;
        request.url = url;
        request.headers = std::move(headers);
        request.total_timeout = timeout;
        Fetched fetched;
        std::string body;
        bool too_long = false;
        auto result = client.get(
            request,
            [&](const http::HttpHead& head) {
                fetched.sent = true;
                fetched.status = head.status;
                if (head.status >= 400 && head.status <= 599)
                    return false;
                // A stated length over the limit is not read at all.
                if (head.content_length && *head.content_length > limit) {
                    too_long = true;
                    return false;
                }
                return true;
            },
            [&](std::string_view piece) {
                if (body.size() + piece.size() > limit) {
                    too_long = true;
                    return false;
                }
                body.append(piece);
                return true;
            });
        if (result.end == http::FetchEnd::Complete && !too_long)
            fetched.body = std::move(body);
        return fetched;
    }

    bool failed_status(long status) { return status >= 400 && status <= 599; }

    // The array elements and object members a value holds, itself not counted.
    std::size_t values_in(const Value& value)
    {
        if (!value.is_structured())
            return 0;
        std::size_t count = 0;
        for (const auto& inner : value)
            count += 1 + values_in(inner);
        return count;
    }

    // A list of the payload read element by element: one whose bytes the reader refuses is left
    // out with a line naming it, the others are kept. `left` is what the payload may still hold.
    std::optional<Value> read_list(std::string_view raw, std::size_t& left)
    {
        Value list = Value::array();
        std::size_t index = 0;
        bool read = base::json::for_each_raw_element(raw, [&](std::string_view element) {
            ++index;
            if (left == 0)
                return false;
            auto parsed = base::json::parse(element, left - 1);
            if (!parsed) {
                std::fprintf(stderr, "intelligence: feed entry %zu cannot be read and is left out: %s\n",
                    index - 1, parsed.error().c_str());
                return true;
            }
            auto used = 1 + values_in(*parsed);
            if (used > left)
                return false;
            left -= used;
            list.push_back(std::move(*parsed));
            return true;
        });
        if (!read)
            return std::nullopt;
        return list;
    }

    // A payload of any type. A payload the reader refuses whole is read again record by record: its
    // lists (the payload itself, or a list member of it) element by element, so one entry costs
    // only itself; any other part that cannot be read fails the payload.
    std::optional<Value> parse_any(const std::optional<std::string>& body, std::size_t max_values)
    {
        if (!body)
            return std::nullopt;
        auto parsed = base::json::parse(*body, max_values);
        if (parsed)
            return std::move(*parsed);
        std::size_t left = max_values;
        auto first = body->find_first_not_of(" \t\r\n");
        if (first != std::string::npos && (*body)[first] == '[')
            return read_list(*body, left);
        Value object = Value::object();
        bool read = base::json::for_each_raw_member(*body, [&](std::string_view key, std::string_view raw) {
            auto name = base::json::text_of(key);
            if (!name || left == 0)
                return false;
            --left;
            std::optional<Value> value;
            if (raw.starts_with('[')) {
                value = read_list(raw, left);
            } else if (auto member = base::json::parse(raw, left); member && values_in(*member) <= left) {
                left -= values_in(*member);
                value = std::move(*member);
            }
            if (!value)
                return false;
            // A key given twice keeps the last value, as the whole reader does.
            object[*name] = std::move(*value);
            return true;
        });
        if (!read)
            return std::nullopt;
        return object;
    }

    // The weather result from a document of either source; nothing when its content is not usable.
    std::optional<Value> weather_result(const Value& document, bool fallback, std::uint64_t now_ms)
    {
        if (!document.is_object())
            return std::nullopt;
        if (fallback) {
            auto source = document.find("source");
            if (source == document.end() || !source->is_string()
                || source->get<std::string>() != "tarkov-market")
                return std::nullopt;
        }
        auto weather = document.find("weather");
        if (weather == document.end() || !weather->is_string())
            return std::nullopt;
        auto text = weather_text(base::trim_unicode_space(weather->get_ref<const std::string&>()));
        if (!text)
            return std::nullopt;
        std::uint64_t checked = now_ms;
        bool stale = false;
        if (fallback) {
            auto at = document.find("checkedAt");
            if (at == document.end() || !is_unsigned(*at))
                return std::nullopt;
            checked = at->get<std::uint64_t>();
            auto marked = document.find("stale");
            stale = marked != document.end() && marked->is_boolean() && marked->get<bool>();
        }
        Value result = Value::object();
        result["weather"] = *text;
        result["checkedAt"] = checked;
        result["stale"] = stale;
        result["source"] = "tarkov-market";
        return result;
    }

    // The first look into the cache: the fresh payload, or the failure answer while a recent
    // failure pauses the feed; nothing when a fetch is due.
    std::optional<Result<Value>> cached(
        Intelligence& intelligence, const std::string& key, std::string_view kind, std::chrono::seconds ttl)
    {
        auto record = intelligence.shared.lock_taking_over();
        auto now = intelligence.monotonic_now();
        if (auto entry = record->cache.find(key); entry != record->cache.end()) {
            if (is_fresh(kind, entry->second.stored, entry->second.payload, ttl, now, intelligence.now_ms()))
                return Result<Value>(entry->second.payload);
        }
        if (auto failure = record->failures.find(key); failure != record->failures.end()) {
            if (now < failure->second || now - failure->second < kFailurePause)
                return Result<Value>(base::error_message(kUnavailable));
        }
        return std::nullopt;
    }

}

bool is_known_trader(std::string_view text)
{
    return std::find(kTraders.begin(), kTraders.end(), text) != kTraders.end();
}

std::optional<std::string> weather_text(std::string_view text)
{
    if (text.empty() || text.size() > 80)
        return std::nullopt;
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '
            || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == '_';
        if (!allowed)
            return std::nullopt;
    }
    return std::string(text);
}

bool is_fresh(std::string_view kind, MonotonicClock::time_point stored, const Value& payload,
    std::chrono::seconds ttl, MonotonicClock::time_point monotonic_now, std::uint64_t now_ms)
{
    auto age = monotonic_now > stored ? monotonic_now - stored : MonotonicClock::duration::zero();
    auto age_ms
        = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    std::uint64_t stored_ms = now_ms > age_ms ? now_ms - age_ms : 0;
    if (payload.is_object()) {
        if (auto stale = payload.find("stale");
            stale != payload.end() && stale->is_boolean() && stale->get<bool>())
            ttl = kStaleLife;
    }
    if (kind == "traders" && payload.is_object()) {
        auto traders = payload.find("traders");
        if (traders != payload.end() && traders->is_array()) {
            for (const auto& trader : *traders) {
                if (!trader.is_object())
                    continue;
                auto id = trader.find("id");
                if (id == trader.end() || !id->is_string()
                    || !is_known_trader(id->get_ref<const std::string&>()))
                    continue;
                auto next = trader.find("nextRestock");
                if (next == trader.end() || !is_unsigned(*next)) {
                    ttl = kStaleLife;
                    continue;
                }
                auto restock = next->get<std::uint64_t>();
                if (restock <= now_ms) {
                    // The restock happened after this copy was fetched: the copy is out of date.
                    if (restock > stored_ms)
                        return false;
                    ttl = kStaleLife;
                }
            }
        }
    }
    return std::chrono::duration_cast<std::chrono::seconds>(age) < ttl;
}

Intelligence::Intelligence(std::filesystem::path path, Services services, std::vector<Alert> alerts,
    http::HttpClient feeds, http::HttpClient item_stats, std::chrono::milliseconds timeout)
    : path(std::move(path))
    , services(std::move(services))
    , shared(Record { std::move(alerts), {}, {}, false, std::nullopt })
    , monotonic_now([] { return MonotonicClock::now(); })
    , now_ms([] { return base::now_ms(); })
    , enabled([](std::string_view feature) { return client_control::enabled(feature); })
    , feeds_client(std::move(feeds))
    , item_stats_client(std::move(item_stats))
    , timeout(timeout)
{
}

Result<std::shared_ptr<Intelligence>> Intelligence::create(std::filesystem::path path,
    std::vector<Alert> alerts, Services services, std::chrono::milliseconds timeout)
{
    auto client = [&] {
        http::ClientOptions options;
        options.user_agent = "Tollenbrook";
        options.ca_file = services.ca_file;
        // A redirect may lead on twice, to https only (the client speaks nothing else).
        options.follow_redirect = [](std::string_view, std::size_t visited) { return visited <= 2; };
        return http::HttpClient::create(std::move(options));
    };
    auto feeds = client();
    auto item_stats = client();
    if (!feeds || !item_stats)
        return base::error_message(kFeedState);
    return std::make_shared<Intelligence>(std::move(path), std::move(services), std::move(alerts),
        std::move(*feeds), std::move(*item_stats), timeout);
}

Result<std::shared_ptr<Intelligence>> Intelligence::create(const shell::AppHandle& app)
{
    auto folder = app.app_data_dir();
    if (!folder)
        return base::error_message(kFeedState);
    auto path = base::kept::trader_alarms.in(*folder);
    auto addresses = market::service_addresses();
    return create(path, load_alerts(path),
        Services { addresses.intelligence_origin, addresses.site_origin, addresses.ca_file });
}

Result<Value> snapshot(Intelligence& intelligence, std::string_view kind, std::string_view mode)
{
    if (kind == "weather") {
        if (!intelligence.enabled("weather"))
            return base::error_message(kSwitchedOff);
    } else if (kind != "traders" && kind != "item-stats") {
        return base::error_message(kFeedState);
    }
    if (!market::is_mode(mode))
        return base::error_message(kFeedState);
    std::string key = std::string(kind) + ":" + std::string(mode);
    bool item_stats = kind == "item-stats";
    auto ttl = item_stats ? std::chrono::seconds(3'600) : std::chrono::seconds(60);
    std::size_t limit = item_stats ? kItemStatsLimit : kFeedLimit;
    std::size_t max_values = item_stats ? kItemStatsValues : kFeedValues;

    if (auto answer = cached(intelligence, key, kind, ttl))
        return std::move(*answer);
    std::lock_guard gate(item_stats ? intelligence.item_stats_gate : intelligence.fetch_gate);
    if (auto answer = cached(intelligence, key, kind, ttl))
        return std::move(*answer);

    auto& client = item_stats ? intelligence.item_stats_client : intelligence.feeds_client;
    const auto& services = intelligence.services;
    std::optional<Value> payload;
    if (kind == "weather") {
        auto fetched = get(client, services.site_origin + "/api/be/weather", { "Cache-Control: no-cache" },
            intelligence.timeout, limit);
        bool fallback = !fetched.sent || failed_status(fetched.status);
        if (fallback) {
            fetched = get(client, services.intelligence_origin + "/api/intelligence?kind=weather", {},
                intelligence.timeout, limit);
        }
        if (fetched.sent && !failed_status(fetched.status)) {
            if (auto document = parse_any(fetched.body, max_values))
                payload = weather_result(*document, fallback, intelligence.now_ms());
        }
    } else {
        auto fetched = get(client,
            services.intelligence_origin + "/api/intelligence?kind=" + std::string(kind)
                + "&mode=" + std::string(mode),
            { "Cache-Control: no-cache" }, intelligence.timeout, limit);
        if (fetched.sent && !failed_status(fetched.status))
            payload = parse_any(fetched.body, max_values);
    }

    auto record = intelligence.shared.lock_taking_over();
    auto now = intelligence.monotonic_now();
    if (payload) {
        record->failures.erase(key);
        record->cache[key] = CachedFeed { now, *payload };
        return std::move(*payload);
    }
    record->failures[key] = now;
    auto entry = record->cache.find(key);
    if (entry == record->cache.end())
        return base::error_message(kUnavailable);
    auto& feed = entry->second;
    // A payload that cannot carry the mark (neither an object nor null) is served as it is, and its
    // age is left alone so it expires on its own time.
    if (feed.payload.is_object() || feed.payload.is_null()) {
        feed.stored = now;
        feed.payload["stale"] = true;
    }
    return feed.payload;
}

}
