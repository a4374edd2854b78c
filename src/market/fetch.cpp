#include "base/json_extents.h"
#include "http/header_values.h"
#include "market/internal.h"
#include "market/replies.h"

#include <cstdio>
#include <unordered_map>

namespace market {

namespace {

    constexpr std::uint64_t kFetchFutureSlack = 300;
    constexpr std::uint64_t kOldestSnapshot = 604'800;
    constexpr std::uint64_t kSnapshotSizeWait = 300;
    constexpr std::uint64_t kBadSnapshotWait = 300;
    constexpr std::uint64_t kGoodLifetime = 120;
    constexpr std::uint64_t kFallbackAge = 900;
    constexpr std::size_t kMaxEtagBytes = 200;

    // The body of a 2xx snapshot answer: {"mode", "fetchedAt", "quotes"} in any order, other keys
    // passed over, or the three values as an array in this order.
    struct SharedFeed {
        std::string mode;
        std::uint64_t fetchedAt = 0;
        std::vector<Quote> quotes;
    };

    // The snapshot of a reply, each quote read on its own: a quote whose bytes or values the reader
    // refuses is left out with a line naming it, and the quotes after it are read as usual. Nothing
    // when the frame around the quotes is broken, a key is missing or given twice, the list holds
    // more than kMaxQuotes entries or the quotes would build more than kMaxElements elements.
    std::optional<SharedFeed> read_snapshot(std::string_view body)
    {
        SharedFeed feed;
        std::size_t left = kMaxElements;
        std::size_t index = 0;
        auto quotes = [&](std::string_view raw) {
            return base::json::for_each_raw_element(raw, [&](std::string_view element) {
                if (++index > kMaxQuotes || left == 0)
                    return false;
                --left;
                Quote quote;
                auto read = read_record(element, quote, left);
                if (read.over_budget)
                    return false;
                if (!read.kept) {
                    std::fprintf(stderr, "market: snapshot quote %zu cannot be read and is left out: %s\n",
                        index - 1, read.error.c_str());
                    return true;
                }
                feed.quotes.push_back(std::move(quote));
                return true;
            });
        };
        auto mode = [&](std::string_view raw) {
            auto text = base::json::text_of(raw);
            if (text)
                feed.mode = std::move(*text);
            return text.has_value();
        };
        auto fetched_at = [&](std::string_view raw) {
            auto at = base::json::from_text<std::uint64_t>(raw, 0);
            if (at)
                feed.fetchedAt = *at;
            return at.has_value();
        };
        auto first = body.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos && body[first] == '[') {
            int position = 0;
            bool read = base::json::for_each_raw_element(body, [&](std::string_view raw) {
                switch (position++) {
                case 0:
                    return mode(raw);
                case 1:
                    return fetched_at(raw);
                case 2:
                    return quotes(raw);
                default:
                    return false;
                }
            });
            if (!read || position != 3)
                return std::nullopt;
            return feed;
        }
        bool seen[3] = { false, false, false };
        bool read = base::json::for_each_raw_member(body, [&](std::string_view key, std::string_view raw) {
            auto name = base::json::text_of(key);
            if (!name)
                return false;
            constexpr std::string_view kKeys[3] = { "mode", "fetchedAt", "quotes" };
            for (int i = 0; i < 3; ++i) {
                if (*name != kKeys[i])
                    continue;
                if (seen[i])
                    return false;
                seen[i] = true;
                return i == 0 ? mode(raw) : i == 1 ? fetched_at(raw) : quotes(raw);
            }
            return true;
        });
        if (!read || !seen[0] || !seen[1] || !seen[2])
            return std::nullopt;
        return feed;
    }

    std::uint64_t saturating_shift(std::uint64_t unit, std::uint32_t failures)
    {
        return unit << std::min<std::uint32_t>(failures, 5);
    }

    std::uint32_t count_up(std::uint32_t failures)
    {
        return failures == UINT32_MAX ? failures : failures + 1;
    }

    struct Outcome {
        bool good = false;
        std::uint64_t wait = 0;
    };

    Outcome failure(std::uint64_t wait) { return { false, wait }; }

    // The maker's snapshot service; a good outcome has updated `record`.
    Outcome ask_primary(Market::Shared& market, const std::string& mode, Record& record)
    {
        auto& cache = record.fields;
        const auto& old = record.quotes();
        std::vector<std::string> headers { "Accept: application/json", "Accept-Encoding: gzip" };
        if (!cache.etag.empty() && !old.empty())
            headers.push_back("if-none-match: " + cache.etag);
        auto request = request_to(market,
            market.services.snapshot_origin + "/api/market/snapshot?mode=" + mode, std::move(headers));

        auto reply = get(market.client, request, kSnapshotSizeWait);
        auto now = market.now();
        switch (reply.kind) {
        case Reply::Kind::no_reply:
            return failure(kNoReplyWait);
        case Reply::Kind::failed:
            return failure(reply.wait);
        case Reply::Kind::status: {
            if (reply.head.status != 304)
                return failure(retry_after_wait(reply.head.header("retry-after"), now, kNoReplyWait));
            auto checked = reply.head.header("x-market-checked-at");
            if (!checked || !http::usable_header(*checked))
                return failure(kNoReplyWait);
            auto at = http::unsigned_decimal(*checked);
            if (!at || *at > add_saturating(now, kFetchFutureSlack)
                || (*at < now && now - *at > kOldestSnapshot) || old.size() < kMinQuotes)
                return failure(kNoReplyWait);
            cache.fetchedAt = *at;
            return { true, 0 };
        }
        case Reply::Kind::body:
            break;
        }
        auto feed = read_snapshot(reply.body);
        release_body(reply);
        if (!feed || feed->mode != mode || feed->fetchedAt > add_saturating(now, kFetchFutureSlack)
            || (feed->fetchedAt < now && now - feed->fetchedAt > kOldestSnapshot)
            || feed->quotes.size() < kMinQuotes || feed->quotes.size() > kMaxQuotes
            || has_invalid_id(feed->quotes))
            return failure(kBadSnapshotWait);
        auto merged = make_table(
            merge_snapshot(std::move(feed->quotes), record.quote_list(), cache.legacyRetry > now));
        if (!market.fits(mode, *merged))
            return failure(kBadSnapshotWait);
        record.table = std::move(merged);
        cache.fetchedAt = feed->fetchedAt;
        auto etag = reply.head.header("etag");
        cache.etag = etag && http::usable_header(*etag) && etag->size() <= kMaxEtagBytes ? std::string(*etag)
                                                                                         : std::string();
        return { true, 0 };
    }

    void save(const Market::Shared& market, const std::string& mode, Record& record)
    {
        record.fields.version = kCacheVersion;
        save_cache(market.folder, mode, record.fields, record.quotes());
    }

    void store(Market::Shared& market, const std::string& mode, Record record, bool finished)
    {
        auto state = market.state.lock_taking_over();
        state->caches[mode] = std::move(record);
        if (finished)
            state->refreshing.erase(mode);
    }

}

http::HttpRequest request_to(const Market::Shared& market, std::string url, std::vector<std::string> headers)
{
    http::HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.connect_timeout = market.client_settings.connect_timeout;
    request.total_timeout = market.client_settings.total_timeout;
    return request;
}

std::uint64_t primary_retry(
    std::uint64_t now, std::uint64_t wait, std::uint32_t failures, std::uint64_t random)
{
    auto growing = std::min<std::uint64_t>(saturating_shift(120, failures), 3'600);
    return add_saturating(add_saturating(now, std::max(wait, growing)), random);
}

std::uint64_t detail_retry(std::uint64_t now, std::uint64_t wait, std::uint32_t failures)
{
    auto growing = std::min<std::uint64_t>(saturating_shift(900, failures), 21'600);
    return add_saturating(now, std::max(wait, growing));
}

std::vector<Quote> merge_snapshot(std::vector<Quote> fresh, const std::vector<Quote>& old, bool fill_gaps)
{
    std::unordered_map<std::string_view, const Quote*> by_id;
    by_id.reserve(old.size());
    for (const auto& quote : old)
        by_id[quote.id] = &quote;
    for (auto& quote : fresh) {
        auto found = by_id.find(quote.id);
        if (found == by_id.end())
            continue;
        const Quote& before = *found->second;
        quote.averageWeek = before.averageWeek;
        quote.change24 = before.change24;
        quote.change7 = before.change7;
        quote.fee = before.fee;
        if (!fill_gaps || quote.banned || before.banned)
            continue;
        if (!quote.price && before.price) {
            quote.price = before.price;
            quote.updated = before.updated;
        }
        if (!quote.average)
            quote.average = before.average;
        if (quote.buy.empty())
            quote.buy = before.buy;
        if (quote.sell.empty())
            quote.sell = before.sell;
    }
    return fresh;
}

void Market::fetch(const std::string& mode) const
{
    auto& market = *m_shared;
    std::lock_guard fetching(market.fetch_lock);
    // The table is shared with the stored record, not copied: a step that changes it makes a new one.
    Record record;
    {
        auto state = market.state.lock_taking_over();
        if (auto found = state->caches.find(mode); found != state->caches.end())
            record = found->second;
    }
    auto& cache = record.fields;

    auto outcome = ask_primary(market, mode, record);
    if (outcome.good) {
        auto now = market.now();
        cache.expiresAt = add_saturating(now, kGoodLifetime + random_slack());
        cache.nextRetry = 0;
        cache.failures = 0;
        market.check_alerts(mode, record);
        if (now >= cache.legacyRetry) {
            // The new table is shown before the slower detail refresh runs.
            save(market, mode, record);
            store(market, mode, record, false);
            market.emit_prices(mode);
            refresh_details(market, mode, record);
        }
    } else {
        auto now = market.now();
        bool due = now >= cache.directRetry
            && (record.quotes().empty() || (now >= cache.fetchedAt && now - cache.fetchedAt >= kFallbackAge));
        if (!(due && public_fallback(market, *this, mode, record))) {
            now = market.now();
            cache.failures = count_up(cache.failures);
            cache.nextRetry = primary_retry(now, outcome.wait, cache.failures, random_slack());
        }
    }

    market.check_alerts(mode, record);
    save(market, mode, record);
    store(market, mode, std::move(record), true);
    market.emit_prices(mode);
}

}
