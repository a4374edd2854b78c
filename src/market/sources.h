#pragma once

// The two secondary price sources in the market's vocabulary: the public game-data feed, and the
// outside price site's item list.

#include "base/json.h"
#include "market/quote.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace market {

// ---- Public game-data feed: {"data": {"items": {id: item}}}. A value of the wrong type anywhere fails
// the whole document; missing and null both mean absent.

struct FeedOffer {
    std::optional<std::string> trader;
    std::optional<double> price;
    std::optional<double> priceRUB;
    std::optional<std::string> currency;
    std::optional<std::uint64_t> minTraderLevel;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<FeedOffer>("struct FeedOffer", field("trader", &FeedOffer::trader),
            field("price", &FeedOffer::price), field("priceRUB", &FeedOffer::priceRUB),
            field("currency", &FeedOffer::currency), field("minTraderLevel", &FeedOffer::minTraderLevel));
    }
};

struct FeedItem {
    std::optional<std::uint64_t> minLevelForFlea;
    std::optional<std::string> normalizedName;
    std::optional<double> lastLowPrice;
    std::optional<double> avg24hPrice;
    std::optional<double> changeLast48hPercent;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<std::vector<std::string>> types;
    std::optional<std::string> updated;
    std::optional<std::string> lastScan;
    std::optional<std::vector<FeedOffer>> buyFromTrader;
    std::optional<std::vector<FeedOffer>> sellToTrader;

    static constexpr auto json_record()
    {
        using base::json::field;
        using I = FeedItem;
        return base::json::record<FeedItem>("struct FeedItem", field("minLevelForFlea", &I::minLevelForFlea),
            field("normalizedName", &I::normalizedName), field("lastLowPrice", &I::lastLowPrice),
            field("avg24hPrice", &I::avg24hPrice), field("changeLast48hPercent", &I::changeLast48hPercent),
            field("width", &I::width), field("height", &I::height), field("types", &I::types),
            field("updated", &I::updated), field("lastScan", &I::lastScan),
            field("buyFromTrader", &I::buyFromTrader), field("sellToTrader", &I::sellToTrader));
    }
};

// The feed's items by id, in byte order of the ids; a repeated id keeps its last value. Past
// kMaxQuotes + 1 ids the further items are still read and checked but not kept: such a feed is
// not adopted whatever they hold, and keeping them would let a small reply fill the memory.
struct FeedItems {
    std::map<std::string, FeedItem> kept;
};

struct FeedData {
    FeedItems items;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<FeedData>("struct FeedData", field("items", &FeedData::items));
    }
};

struct Feed {
    FeedData data;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Feed>("struct Feed", field("data", &Feed::data));
    }
};

}

template <> struct base::json::Codec<market::FeedItems> {
    static Result<void> read(Input& in, market::FeedItems& out);
    static void write(Writer& w, const market::FeedItems& items)
    {
        Codec<std::map<std::string, market::FeedItem>>::write(w, items.kept);
    }
    static Value to_value(const market::FeedItems& items)
    {
        return Codec<std::map<std::string, market::FeedItem>>::to_value(items.kept);
    }
};

namespace market {

// One feed item as a quote.
Quote feed_item_quote(const std::string& id, const FeedItem& item);
// The quotes of the items whose ids are usable, in byte order of the ids.
std::vector<Quote> feed_quotes(const FeedData& data);

// ---- Outside price site

// The site's code of a game mode: "PVE", "SEASON", else "PVP".
std::string_view site_mode_code(std::string_view mode);

// One element of the site's list as (id, quote), or nothing when its id is unusable.
std::optional<std::pair<std::string, Quote>> site_item_quote(const base::json::Value& element);

// The most entries of the site's list that are taken, as many as the request asks for; later ones
// are read and checked but dropped.
inline constexpr std::size_t kMaxSiteEntries = 10'000;

// The entries of the site's reply text for the mode's code: a bare array, or the "items" (else
// "item") member of an object of that game mode, as an array or in the site's text form. Nothing
// when the text is not one JSON value. Each entry keeps only the members that `site_item_quote`
// reads, so a reply of many tiny or deeply filled records is never held as a whole.
std::optional<std::vector<base::json::Value>> site_entries(std::string_view reply, std::string_view code);

// The text form: nine characters at positions 10 to 18 removed, base64, percent-encoding, JSON.
std::optional<std::vector<base::json::Value>> decode_text_form(std::string_view text);

// Lays the site's figures over the cached quotes; the list keeps its length and order.
void overlay_site(std::vector<Quote>& quotes, std::map<std::string, Quote> site);

}
