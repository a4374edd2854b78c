// The pure rules of the price sources: wait floors, back-offs, the snapshot merge and the two
// conversions of outside records into quotes.

#include "base/encoding.h"
#include "fake_market/catalogue.h"
#include "market/internal.h"
#include "market/replies.h"
#include "market/sources.h"

#include <gtest/gtest.h>

namespace {

using base::json::Value;
using market::Quote;

constexpr std::uint64_t kNow = 784'111'777; // Sun, 06 Nov 1994 08:49:37 GMT

struct WaitCase {
    const char* name;
    std::optional<std::string> header;
    std::uint64_t wait;
};

class RetryAfter : public testing::TestWithParam<WaitCase> { };

TEST_P(RetryAfter, GivesTheWaitFloor)
{
    const auto& row = GetParam();
    std::optional<std::string_view> header;
    if (row.header)
        header = *row.header;
    EXPECT_EQ(market::retry_after_wait(header, kNow, 120), row.wait);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryAfter,
    testing::Values(WaitCase { "Missing", std::nullopt, 120 }, WaitCase { "ZeroIsRaisedToSixty", "0", 60 },
        WaitCase { "Seconds", "7200", 7200 }, WaitCase { "LeadingPlus", "+90", 90 },
        WaitCase { "LeadingSpace", " 90", 120 }, WaitCase { "Negative", "-5", 120 },
        WaitCase { "Beyond64Bits", "18446744073709551616", 120 },
        WaitCase { "Largest", "18446744073709551615", UINT64_MAX },
        WaitCase { "ControlCharacter", "9\x01", 120 },
        WaitCase { "ImfFixdateAhead", "Sun, 06 Nov 1994 08:59:37 GMT", 600 },
        WaitCase { "ImfFixdateNowIsSixty", "Sun, 06 Nov 1994 08:49:37 GMT", 60 },
        WaitCase { "ImfFixdatePast", "Sun, 06 Nov 1994 08:49:36 GMT", 120 },
        WaitCase { "Rfc850Ahead", "Sunday, 06-Nov-94 09:49:37 GMT", 3600 },
        WaitCase { "AsctimeAhead", "Sun Nov  6 10:49:37 1994", 7200 },
        WaitCase { "AsctimeTwoDigitDay", "Sun Nov 16 08:49:37 1994", 864'000 },
        WaitCase { "DateWithoutGmt", "Sun, 06 Nov 1994 08:59:37", 120 },
        WaitCase { "DateWithBadDay", "Sun, 31 Nov 1994 08:59:37 GMT", 120 },
        WaitCase { "LowerCaseMonth", "Sun, 06 nov 1994 08:59:37 GMT", 120 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RetryAfter, SecondarySourcesDefaultByStatus)
{
    EXPECT_EQ(market::secondary_status_wait(403), 21'600u);
    EXPECT_EQ(market::secondary_status_wait(429), 900u);
    EXPECT_EQ(market::secondary_status_wait(503), 300u);
}

TEST(Backoff, PrimaryGrowsFrom240To3600AndAWaitAboveItApplies)
{
    std::vector<std::uint64_t> waits;
    for (std::uint32_t failures = 1; failures <= 7; ++failures)
        waits.push_back(market::primary_retry(1000, 120, failures, 0) - 1000);
    EXPECT_EQ(waits, (std::vector<std::uint64_t> { 240, 480, 960, 1920, 3600, 3600, 3600 }));
    EXPECT_EQ(market::primary_retry(1000, 7200, 1, 29), 1000u + 7200 + 29);
    EXPECT_EQ(market::primary_retry(1000, 60, UINT32_MAX, 5), 1000u + 3600 + 5);
    EXPECT_EQ(market::primary_retry(UINT64_MAX - 10, 120, 1, 29), UINT64_MAX);
}

TEST(Backoff, DetailGrowsFrom1800To21600WithoutRandomPart)
{
    std::vector<std::uint64_t> waits;
    for (std::uint32_t failures = 1; failures <= 6; ++failures)
        waits.push_back(market::detail_retry(0, 60, failures));
    EXPECT_EQ(waits, (std::vector<std::uint64_t> { 1800, 3600, 7200, 14400, 21600, 21600 }));
    EXPECT_EQ(market::detail_retry(0, 90'000, 1), 90'000u);
    EXPECT_EQ(market::detail_retry(UINT64_MAX, 60, 1), UINT64_MAX);
}

Quote quote(std::string id, std::optional<double> price = std::nullopt)
{
    Quote q;
    q.id = std::move(id);
    q.price = price;
    return q;
}

TEST(SnapshotMerge, KeepsTheDetailFieldsOfKnownItemsAndFillsGapsOnlyWhileTheRefreshIsAhead)
{
    Quote old = quote("a", 100);
    old.updated = "old time";
    old.average = 90;
    old.averageWeek = 95;
    old.change24 = 1;
    old.fee = std::nullopt;
    old.sell = { { "Prapor", 10, 10, "RUB", 1 } };
    Quote fresh = quote("a");
    fresh.averageWeek = 1;
    fresh.change7 = 3;
    fresh.fee = 7;
    std::vector<Quote> before { old, quote("gone", 5) };

    auto merged = market::merge_snapshot({ fresh, quote("new", 1) }, before, true);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].averageWeek, 95);
    EXPECT_EQ(merged[0].change24, 1);
    EXPECT_FALSE(merged[0].change7);
    EXPECT_FALSE(merged[0].fee);
    EXPECT_EQ(merged[0].price, 100);
    EXPECT_EQ(merged[0].updated, "old time");
    EXPECT_EQ(merged[0].average, 90);
    EXPECT_EQ(merged[0].sell, old.sell);
    EXPECT_EQ(merged[1].id, "new");

    auto later = market::merge_snapshot({ fresh }, before, false);
    EXPECT_FALSE(later[0].price);
    EXPECT_TRUE(later[0].sell.empty());
    EXPECT_EQ(later[0].averageWeek, 95);

    Quote banned = fresh;
    banned.banned = true;
    auto kept = market::merge_snapshot({ banned }, before, true);
    EXPECT_FALSE(kept[0].price);
}

Value json(const char* text)
{
    auto value = base::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

TEST(SiteItemQuote, UnusableIdsGiveNothing)
{
    for (const char* text :
        { R"(5)", R"({})", R"({"bsgId":5})", R"({"bsgId":""})", R"({"bsgId":"a.b"})", R"({"bsgId":"a b"})" })
        EXPECT_FALSE(market::site_item_quote(json(text))) << text;
    Value long_id = { { "bsgId", std::string(101, 'a') } };
    EXPECT_FALSE(market::site_item_quote(long_id));
}

struct SiteCase {
    const char* name;
    const char* text;
    std::function<void(const Quote&)> check;
};

class SiteFields : public testing::TestWithParam<SiteCase> { };

TEST_P(SiteFields, ConvertsEachFieldOnItsOwn)
{
    auto pair = market::site_item_quote(json(GetParam().text));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, "x1");
    GetParam().check(pair->second);
}

INSTANTIATE_TEST_SUITE_P(Cases, SiteFields,
    testing::Values(SiteCase { "PriceAsText", R"({"bsgId":"x1","price":"120"})",
                        [](auto& q) { EXPECT_EQ(q.price, 120); } },
        SiteCase { "PriceWithSeparator", R"({"bsgId":"x1","price":"1,200"})",
            [](auto& q) { EXPECT_FALSE(q.price); } },
        SiteCase { "PriceZero", R"({"bsgId":"x1","price":0})", [](auto& q) { EXPECT_FALSE(q.price); } },
        SiteCase { "PriceNegative", R"({"bsgId":"x1","price":-3})", [](auto& q) { EXPECT_FALSE(q.price); } },
        SiteCase {
            "PriceTooLarge", R"({"bsgId":"x1","price":2e15})", [](auto& q) { EXPECT_FALSE(q.price); } },
        SiteCase {
            "PriceInfText", R"({"bsgId":"x1","price":"inf"})", [](auto& q) { EXPECT_FALSE(q.price); } },
        SiteCase {
            "PriceTextWithSpace", R"({"bsgId":"x1","price":" 12"})", [](auto& q) { EXPECT_FALSE(q.price); } },
        SiteCase { "AverageSecondKey", R"({"bsgId":"x1","avgDayPrice":0,"avg24hPrice":50})",
            [](auto& q) { EXPECT_EQ(q.average, 50); } },
        SiteCase { "WeekAverageSecondKey", R"({"bsgId":"x1","avg7daysPrice":"7.5e1"})",
            [](auto& q) { EXPECT_EQ(q.averageWeek, 75); } },
        SiteCase { "ChangesAnySign", R"({"bsgId":"x1","change24":-3.5,"change7":9})",
            [](auto& q) {
                EXPECT_EQ(q.change24, -3.5);
                EXPECT_FALSE(q.change7);
                EXPECT_FALSE(q.change48);
            } },
        SiteCase { "GridProduct", R"({"bsgId":"x1","grid":[2,3]})", [](auto& q) { EXPECT_EQ(q.slots, 6u); } },
        SiteCase { "GridEmpty", R"({"bsgId":"x1","grid":[]})", [](auto& q) { EXPECT_EQ(q.slots, 1u); } },
        SiteCase { "GridFractionCountsOne", R"({"bsgId":"x1","grid":[2,3.0]})",
            [](auto& q) { EXPECT_EQ(q.slots, 2u); } },
        SiteCase { "SlotsFractionDropped", R"({"bsgId":"x1","slots":2.7,"grid":[5,5]})",
            [](auto& q) { EXPECT_EQ(q.slots, 2u); } },
        SiteCase { "SlotsZero", R"({"bsgId":"x1","slots":0})", [](auto& q) { EXPECT_EQ(q.slots, 1u); } },
        SiteCase {
            "SlotsAbove100", R"({"bsgId":"x1","slots":250})", [](auto& q) { EXPECT_EQ(q.slots, 100u); } },
        SiteCase { "SlotsNegative", R"({"bsgId":"x1","slots":-4})", [](auto& q) { EXPECT_EQ(q.slots, 1u); } },
        SiteCase { "GridOverflowStopsAt100", R"({"bsgId":"x1","grid":[4294967296,4294967296,4294967296]})",
            [](auto& q) { EXPECT_EQ(q.slots, 100u); } },
        SiteCase { "FleaLevelFirstKeyWins", R"({"bsgId":"x1","minLevelForFlea":15,"fleaLevel":20})",
            [](auto& q) { EXPECT_EQ(q.fleaLevel, 15u); } },
        SiteCase { "FleaLevelSecondKey", R"({"bsgId":"x1","minLevelForFlea":null,"fleaLevel":20})",
            [](auto& q) { EXPECT_EQ(q.fleaLevel, 20u); } },
        SiteCase { "FleaLevelNegative", R"({"bsgId":"x1","fleaLevel":-1})",
            [](auto& q) { EXPECT_EQ(q.fleaLevel, 0u); } },
        SiteCase { "CannotSellMeansBanned", R"({"bsgId":"x1","canSellOnFlea":false,"bannedOnFlea":false})",
            [](auto& q) { EXPECT_TRUE(q.banned); } },
        SiteCase { "BannedOnFlea", R"({"bsgId":"x1","canSellOnFlea":true,"bannedOnFlea":true})",
            [](auto& q) { EXPECT_TRUE(q.banned); } },
        SiteCase { "QuotedFalseDoesNotCount", R"({"bsgId":"x1","canSellOnFlea":"false"})",
            [](auto& q) { EXPECT_FALSE(q.banned); } },
        SiteCase { "TraderOfferWithoutName", R"({"bsgId":"x1","traderPriceRub":80})",
            [](auto& q) {
                ASSERT_EQ(q.sell.size(), 1u);
                EXPECT_EQ(q.sell[0], (market::Offer { "", 80, 80, "RUB", 0 }));
                EXPECT_TRUE(q.buy.empty());
            } },
        SiteCase { "TraderOfferZero", R"({"bsgId":"x1","traderPriceRub":0,"traderName":"P"})",
            [](auto& q) { EXPECT_TRUE(q.sell.empty()); } },
        SiteCase { "NullEnNameHidesName", R"({"bsgId":"x1","enName":null,"name":"Other"})",
            [](auto& q) { EXPECT_EQ(q.name, ""); } },
        SiteCase { "NameSecondKey", R"({"bsgId":"x1","name":"Other"})",
            [](auto& q) { EXPECT_EQ(q.name, "Other"); } },
        SiteCase { "NullUpdated", R"({"bsgId":"x1","priceUpdated":null,"fee":12})",
            [](auto& q) {
                EXPECT_EQ(q.updated, "");
                EXPECT_EQ(q.fee, 12);
            } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SiteItemQuote, TextsAreCutTo300CharactersNotBytes)
{
    std::string name;
    for (int i = 0; i < 400; ++i)
        name += "\xc3\xa9"; // é
    Value element = { { "bsgId", "x1" }, { "enName", name } };
    auto pair = market::site_item_quote(element);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->second.name, name.substr(0, 600));
}

TEST(SiteEntries, FindsTheListInEachShapeAndChecksTheGameMode)
{
    auto count = [](std::string_view text) {
        auto entries = market::site_entries(text, "PVE");
        return entries ? static_cast<int>(entries->size()) : -1;
    };
    EXPECT_EQ(count(R"([{"bsgId":"a"},1])"), 2);
    EXPECT_EQ(count(R"({"gameMode":"SEASON","items":[1]})"), 0);
    EXPECT_EQ(count(R"({"items":[1],"gameMode":"SEASON"})"), 0);
    EXPECT_EQ(count(R"({"gameMode":"PVE","items":[1]})"), 1);
    EXPECT_EQ(count(R"({"gameMode":5,"item":[1,2]})"), 2);
    // "item" counts only when there is no "items" at all.
    EXPECT_EQ(count(R"({"items":{},"item":[1,2]})"), 0);
    EXPECT_EQ(count(R"({"item":[1,2],"items":{}})"), 0);
    EXPECT_EQ(count(R"({"items":[1],"items":[1,2,3]})"), 3);
    EXPECT_EQ(count(R"({"items":7})"), 0);
    EXPECT_EQ(count(R"({"items":"abcdefghijklmnopq"})"), 0);
    EXPECT_EQ(count("{\"items\":\"abcdefghijklmnopq\xc3\xa9\"}"), 0);
    EXPECT_EQ(count("7"), 0);
    // Not one JSON value.
    EXPECT_EQ(count(R"([1,2)"), -1);
    EXPECT_EQ(count(R"({"items":[1]} x)"), -1);
}

TEST(SiteEntries, KeepsOnlyWhatTheQuoteReads)
{
    auto entries = market::site_entries(
        R"([{"bsgId":"x1","grid":[2,[9],3,{"a":1},-4],"other":[1,2,3],"enName":{"en":"A"},"price":"7"}])",
        "PVP");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].dump(), R"({"bsgId":"x1","enName":{},"grid":[6],"price":"7"})");
    auto pair = market::site_item_quote((*entries)[0]);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->second.slots, 6u);
    EXPECT_EQ(pair->second.name, "");
    EXPECT_EQ(pair->second.price, 7);
}

TEST(SiteEntries, TakesTheFirstTenThousandEntriesAndStillChecksTheRest)
{
    std::string list = "[";
    for (int i = 0; i < 10'002; ++i)
        list += R"({"bsgId":"i)" + std::to_string(i) + R"("},)";
    list.back() = ']';
    auto entries = market::site_entries(list, "PVP");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 10'000u);
    EXPECT_EQ(entries->back()["bsgId"], "i9999");
    list.insert(list.size() - 1, ",{]");
    EXPECT_FALSE(market::site_entries(list, "PVP"));
}

TEST(SiteEntries, DecodesTheTextForm)
{
    auto form = fake_market::site_text_form(R"([{"bsgId":"a","name":"50% off + more"},{"bsgId":"b"}])");
    auto entries = market::site_entries(Value { { "gameMode", "PVP" }, { "items", form } }.dump(), "PVP");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0]["name"], "50% off + more");
    // A single value is the only entry.
    auto single = market::decode_text_form(fake_market::site_text_form(R"({"bsgId":"c"})"));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->size(), 1u);
    // The filler must be taken out before the base64 reads.
    EXPECT_FALSE(market::decode_text_form(base::encode_base64("%5B1%5D") + "AAAAAAAAAAAA"));
    // A '%' that does not start an escape fails; one among the last two bytes is kept.
    auto encoded = [](std::string plain) {
        auto text = base::encode_base64(plain);
        return text.substr(0, 9) + "123456789" + text.substr(9);
    };
    EXPECT_FALSE(market::decode_text_form(encoded(R"(["%zz"])")));
    auto escaped = market::decode_text_form(encoded(R"([{"bsgId":"%41"}%+9])"));
    ASSERT_TRUE(escaped);
    EXPECT_EQ((*escaped)[0]["bsgId"], "A");
}

TEST(SiteOverlay, LaysTheSiteFiguresOverTheCachedQuotesWithoutAddingAny)
{
    Quote cached = quote("a", 100);
    cached.updated = "cached";
    cached.averageWeek = 3;
    cached.sell = { { "Mechanic", 1, 1, "RUB", 1 } };
    Quote priceless = quote("b");
    std::vector<Quote> quotes { cached, priceless };

    std::map<std::string, Quote> site;
    Quote from_site = quote("a", 200);
    from_site.updated = "site";
    from_site.change24 = 4;
    from_site.banned = true;
    from_site.fleaLevel = 20;
    from_site.buy = { { "Prapor", 5, 5, "RUB", 0 } };
    from_site.sell = { { "Prapor", 6, 6, "RUB", 0 } };
    site["a"] = from_site;
    Quote other = quote("b", 50);
    other.updated = "site b";
    site["b"] = other;
    site["unknown"] = quote("unknown", 1);

    market::overlay_site(quotes, site);
    ASSERT_EQ(quotes.size(), 2u);
    EXPECT_EQ(quotes[0].price, 100);
    EXPECT_EQ(quotes[0].updated, "cached");
    EXPECT_FALSE(quotes[0].averageWeek);
    EXPECT_EQ(quotes[0].change24, 4);
    EXPECT_TRUE(quotes[0].banned);
    EXPECT_EQ(quotes[0].fleaLevel, 20u);
    EXPECT_EQ(quotes[0].buy, from_site.buy);
    EXPECT_EQ(quotes[0].sell, cached.sell);
    EXPECT_EQ(quotes[1].price, 50);
    EXPECT_EQ(quotes[1].updated, "site b");
}

market::FeedItem feed_item(const char* text)
{
    auto item = base::json::from_text<market::FeedItem>(text);
    EXPECT_TRUE(item) << text << (item ? "" : item.error());
    return item ? *item : market::FeedItem {};
}

TEST(FeedItem, ConvertsEachField)
{
    auto q = market::feed_item_quote("id1",
        feed_item(R"({"normalizedName":"m4a1-assault-rifle","lastLowPrice":999999999999999,"avg24hPrice":0,
        "changeLast48hPercent":-12.5,"width":2,"height":3,"types":["gun","noFlea"],"lastScan":"","updated":"u",
        "minLevelForFlea":20})"));
    EXPECT_EQ(q.name, "m4a1 assault rifle");
    EXPECT_EQ(q.price, 999999999999999.0);
    EXPECT_FALSE(q.average);
    EXPECT_EQ(q.change48, -12.5);
    EXPECT_FALSE(q.change24);
    EXPECT_EQ(q.slots, 6u);
    EXPECT_TRUE(q.banned);
    EXPECT_EQ(q.updated, "u");
    EXPECT_EQ(q.fleaLevel, 20u);

    auto empty = market::feed_item_quote("id2", feed_item(R"({"lastLowPrice":1e15,"types":["NoFlea"]})"));
    EXPECT_FALSE(empty.price);
    EXPECT_EQ(empty.slots, 1u);
    EXPECT_FALSE(empty.banned);
    EXPECT_EQ(empty.updated, "");
}

TEST(FeedItem, Slots)
{
    auto slots = [](const char* text) { return market::feed_item_quote("i", feed_item(text)).slots; };
    EXPECT_EQ(slots(R"({"width":20,"height":20})"), 100u);
    EXPECT_EQ(slots(R"({"width":0,"height":5})"), 1u);
    EXPECT_EQ(slots(R"({"width":1.9,"height":1})"), 1u);
    EXPECT_EQ(slots(R"({"width":-3,"height":4})"), 1u);
    EXPECT_EQ(slots(R"({"width":1e300,"height":1e300})"), 100u);
}

TEST(FeedItem, OnlyTheFirstThirtyOffersAreLookedAt)
{
    std::string list = "[";
    for (int i = 0; i < 40; ++i) {
        list += i < 30 ? R"({"trader":"t","price":5})" : R"({"trader":"late","price":5,"priceRUB":5})";
        list += i < 39 ? "," : "]";
    }
    auto q = market::feed_item_quote("i", feed_item((R"({"sellToTrader":)" + list + "}").c_str()));
    EXPECT_TRUE(q.sell.empty());
    auto good = market::feed_item_quote("i",
        feed_item(R"({"buyFromTrader":[{"trader":"Peacekeeper","price":10,"priceRUB":1500,"currency":"USD",
        "minTraderLevel":2},{"price":1,"priceRUB":1}]})"));
    ASSERT_EQ(good.buy.size(), 1u);
    EXPECT_EQ(good.buy[0], (market::Offer { "Peacekeeper", 10, 1500, "USD", 2 }));
}

TEST(Feed, WrongTypesFailTheDocumentAndBadIdsAreSkipped)
{
    for (const char* text : { R"({"data":{"items":{"a":{"lastLowPrice":"5"}}}})",
             R"({"data":{"items":{"a":{"minLevelForFlea":-1}}}})",
             R"({"data":{"items":{"a":{"minLevelForFlea":1.5}}}})",
             R"({"data":{"items":{"a":{"sellToTrader":[{"trader":{}}]}}}})", R"({"data":{}})",
             R"({"data":{"items":{"a":{"width":1,"width":2}}}})" })
        EXPECT_FALSE(base::json::from_text<market::Feed>(text)) << text;
    auto feed = base::json::from_text<market::Feed>(
        R"({"data":{"items":{"b":{},"a/b":{},"":{},"a":{"width":null},"b":{"normalizedName":"last"}}},"extra":1})");
    ASSERT_TRUE(feed) << feed.error();
    auto quotes = market::feed_quotes(feed->data);
    ASSERT_EQ(quotes.size(), 2u);
    EXPECT_EQ(quotes[0].id, "a");
    EXPECT_EQ(quotes[1].name, "last");
}

}
