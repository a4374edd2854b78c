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

struct FeedData {
    std::map<std::string, FeedItem> items; // byte order of the ids; a repeated id keeps its last value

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

// One feed item as a quote.
Quote feed_item_quote(const std::string& id, const FeedItem& item);
// The quotes of the items whose ids are usable, in byte order of the ids.
std::vector<Quote> feed_quotes(const FeedData& data);

// ---- Outside price site

// The site's code of a game mode: "PVE", "SEASON", else "PVP".
std::string_view site_mode_code(std::string_view mode);

// One element of the site's list as (id, quote), or nothing when its id is unusable.
std::optional<std::pair<std::string, Quote>> site_item_quote(const base::json::Value& element);

// The entries of the site's reply for the mode's code: a bare array, or the "items" (else "item")
// member of an object of that game mode, as an array or in the site's text form.
std::vector<base::json::Value> site_entries(const base::json::Value& reply, std::string_view code);

// The text form: nine characters at positions 10 to 18 removed, base64, percent-encoding, JSON.
std::optional<std::vector<base::json::Value>> decode_text_form(std::string_view text);

// Lays the site's figures over the cached quotes; the list keeps its length and order.
void overlay_site(std::vector<Quote>& quotes, std::map<std::string, Quote> site);

}
