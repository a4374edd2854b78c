#include "base/json_extents.h"
#include "market/internal.h"
#include "market/replies.h"
#include "market/sources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

base::Result<void> base::json::Codec<market::FeedItems>::read(Input& in, market::FeedItems& out)
{
    if (auto ok = detail::open(in, Kind::object, "a map"); !ok)
        return ok;
    out.kept.clear();
    return for_each_key(in, [&](std::string_view key) -> Result<void> {
        std::string name(key);
        market::FeedItem item {};
        if (auto ok = Codec<market::FeedItem>::read(in, item); !ok)
            return ok;
        auto found = out.kept.find(name);
        if (found != out.kept.end())
            found->second = std::move(item);
        else if (out.kept.size() <= market::kMaxQuotes)
            out.kept.emplace(std::move(name), std::move(item));
        return {};
    });
}

namespace market {

namespace {

    constexpr double kPriceLimit = 1e15;
    constexpr std::size_t kOffersLooked = 30;
    constexpr std::uint64_t kSpacing = 5;
    constexpr std::uint64_t kFallbackPause = 900;
    constexpr std::uint64_t kSizeWait = 900;

    std::optional<double> price_of(std::optional<double> value)
    {
        if (value && std::isfinite(*value) && *value > 0 && *value < kPriceLimit)
            return value;
        return std::nullopt;
    }

    // A side in cells: truncated, negative or not-a-number 0, beyond the range the largest value,
    // missing 1.
    std::uint64_t side(std::optional<double> value)
    {
        if (!value)
            return 1;
        if (std::isnan(*value) || *value <= 0)
            return 0;
        if (*value >= 18446744073709551616.0)
            return UINT64_MAX;
        return static_cast<std::uint64_t>(*value);
    }

    std::uint64_t slots_of(const FeedItem& item)
    {
        auto width = side(item.width);
        auto height = side(item.height);
        if (width == 0 || height == 0)
            return 1;
        if (width > 100 || height > 100 || width * height > 100)
            return 100;
        return width * height;
    }

    std::vector<Offer> offers_of(const std::optional<std::vector<FeedOffer>>& list)
    {
        std::vector<Offer> offers;
        if (!list)
            return offers;
        auto looked = std::min(list->size(), kOffersLooked);
        for (std::size_t index = 0; index < looked; ++index) {
            const auto& entry = (*list)[index];
            auto price = price_of(entry.price);
            auto rub = price_of(entry.priceRUB);
            if (!entry.trader || !price || !rub)
                continue;
            offers.push_back({ *entry.trader, *price, *rub, entry.currency.value_or(""),
                entry.minTraderLevel.value_or(0) });
        }
        return offers;
    }

    // The object text `raw` with its member `wanted` handed to `read`: false when the object is
    // broken, lacks the member, holds it twice, or `read` fails.
    bool only_member(
        std::string_view raw, std::string_view wanted, const std::function<bool(std::string_view)>& read)
    {
        bool seen = false;
        bool walked = base::json::for_each_raw_member(raw, [&](std::string_view key, std::string_view value) {
            auto name = base::json::text_of(key);
            if (!name)
                return false;
            if (*name != wanted)
                return true;
            if (seen)
                return false;
            seen = true;
            return read(value);
        });
        return walked && seen;
    }

    // The feed of a reply, each item read on its own: an item whose id or bytes or values the reader
    // refuses is left out with a line naming it, and the items after it are read as usual. Nothing
    // when the frame around the items is broken or the items would build more than kMaxElements
    // elements.
    std::optional<Feed> read_feed(std::string_view body)
    {
        Feed feed;
        auto& kept = feed.data.items.kept;
        std::size_t left = kMaxElements;
        std::size_t index = 0;
        auto items = [&](std::string_view raw) {
            kept.clear();
            return base::json::for_each_raw_member(raw, [&](std::string_view key, std::string_view value) {
                ++index;
                auto id = base::json::text_of(key);
                if (!id) {
                    std::fprintf(stderr,
                        "market: feed item %zu has an id that cannot be read and is left out\n", index - 1);
                    return true;
                }
                FeedItem item {};
                auto read = read_record(value, item, left);
                if (read.over_budget)
                    return false;
                if (!read.kept) {
                    std::fprintf(stderr, "market: feed item %zu cannot be read and is left out: %s\n",
                        index - 1, read.error.c_str());
                    return true;
                }
                auto found = kept.find(*id);
                if (found != kept.end())
                    found->second = std::move(item);
                else if (kept.size() <= kMaxQuotes)
                    kept.emplace(std::move(*id), std::move(item));
                return true;
            });
        };
        if (!only_member(
                body, "data", [&](std::string_view data) { return only_member(data, "items", items); }))
            return std::nullopt;
        return feed;
    }

}

Quote feed_item_quote(const std::string& id, const FeedItem& item)
{
    Quote quote;
    quote.id = id;
    if (item.normalizedName) {
        quote.name = *item.normalizedName;
        std::replace(quote.name.begin(), quote.name.end(), '-', ' ');
    }
    quote.price = price_of(item.lastLowPrice);
    quote.average = price_of(item.avg24hPrice);
    if (item.changeLast48hPercent && std::isfinite(*item.changeLast48hPercent))
        quote.change48 = item.changeLast48hPercent;
    quote.slots = slots_of(item);
    quote.fleaLevel = item.minLevelForFlea;
    quote.banned
        = item.types && std::find(item.types->begin(), item.types->end(), "noFlea") != item.types->end();
    if (item.lastScan && !item.lastScan->empty())
        quote.updated = *item.lastScan;
    else if (item.updated)
        quote.updated = *item.updated;
    quote.buy = offers_of(item.buyFromTrader);
    quote.sell = offers_of(item.sellToTrader);
    return quote;
}

std::vector<Quote> feed_quotes(const FeedData& data)
{
    std::vector<Quote> quotes;
    quotes.reserve(data.items.kept.size());
    for (const auto& [id, item] : data.items.kept) {
        if (valid_id(id))
            quotes.push_back(feed_item_quote(id, item));
    }
    return quotes;
}

bool public_fallback(Market::Shared& market, const Market& handle, const std::string& mode, Record& record)
{
    auto& cache = record.fields;
    // The block and the spacing hold for the whole program, so they live under the state lock.
    std::uint64_t wait = 0;
    {
        auto state = market.state.lock_taking_over();
        auto now = market.now();
        if (now < state->source_blocked_until)
            return false;
        auto slot = add_saturating(state->source_last_request, kSpacing);
        wait = slot > now ? slot - now : 0;
        state->source_last_request = add_saturating(now, wait);
    }
    if (wait > 0)
        market.host.sleep(std::chrono::seconds(wait));

    auto now = market.now();
    cache.directRetry = add_saturating(now, kFallbackPause);
    auto request = request_to(market, market.services.feed_origin + "/" + mode + "/items",
        { "Accept: application/json", "Accept-Encoding: gzip" });
    auto reply = get(market.client, request, kSizeWait);
    now = market.now();

    auto failed = secondary_failure(reply, now);
    if (reply.kind == Reply::Kind::status && (reply.head.status == 403 || reply.head.status == 429))
        handle.block_source(add_saturating(now, *failed));
    std::optional<Feed> feed;
    if (!failed) {
        auto read = read_feed(reply.body);
        release_body(reply);
        if (read)
            feed = std::move(*read);
        else
            failed = kSizeWait;
    }

    if (failed) {
        cache.directRetry = std::max(cache.directRetry, add_saturating(now, *failed));
        auto state = market.state.lock_taking_over();
        cache.sourceRetry = state->source_blocked_until;
        return false;
    }
    auto count = feed->data.items.kept.size();
    if (count < kMinQuotes || count > kMaxQuotes)
        return false;
    auto quotes = feed_quotes(feed->data);
    if (quotes.size() < kMinQuotes)
        return false;
    auto table = make_table(quotes);
    if (!market.fits(mode, *table))
        return false;
    record.table = std::move(table);
    cache.fetchedAt = now;
    cache.expiresAt = add_saturating(now, kFallbackPause);
    cache.etag.clear();
    cache.failures = 0;
    cache.nextRetry = 0;
    return true;
}

}
