#include "market/quote.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using market::Quote;

TEST(Quote, AnObjectWithOnlyAnIdReadsWithEveryDefaultAndWritesAllFifteenKeys)
{
    auto quote = base::json::from_text<Quote>(R"({"id":"a1"})");
    ASSERT_TRUE(quote) << quote.error();
    EXPECT_EQ(quote->id, "a1");
    EXPECT_EQ(quote->slots, 0u);
    EXPECT_FALSE(quote->price);
    EXPECT_EQ(base::json::to_text(*quote),
        R"({"id":"a1","name":"","price":null,"average":null,"averageWeek":null,"change24":null,"change7":null,)"
        R"("change48":null,"slots":0,"fleaLevel":null,"banned":false,"updated":"","fee":null,"buy":[],"sell":[]})");
}

TEST(Quote, NumbersThatAreNotFiniteAreWrittenAsNull)
{
    Quote quote;
    quote.id = "x";
    quote.price = std::numeric_limits<double>::infinity();
    quote.sell.push_back({ "Prapor", std::nan(""), 5, "RUB", 1 });
    auto text = base::json::to_text(quote);
    EXPECT_NE(text.find(R"("price":null)"), std::string::npos);
    EXPECT_NE(text.find(R"({"trader":"Prapor","price":null,"priceRub":5.0,"currency":"RUB","level":1})"),
        std::string::npos);
    auto back = base::json::from_text<Quote>(text);
    // An offer's price is plain: its null no longer reads.
    EXPECT_FALSE(back);
    quote.sell.clear();
    back = base::json::from_text<Quote>(base::json::to_text(quote));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->price);
}

struct ReadCase {
    const char* name;
    const char* text;
    bool reads;
};

class QuoteReading : public testing::TestWithParam<ReadCase> { };

TEST_P(QuoteReading, AcceptsOrRejectsTheWholeRecord)
{
    auto quote = base::json::from_text<Quote>(GetParam().text);
    EXPECT_EQ(static_cast<bool>(quote), GetParam().reads) << (quote ? "" : quote.error());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuoteReading,
    testing::Values(ReadCase { "WholeNumberPriceReadsAsDouble", R"({"id":"a","price":5})", true },
        ReadCase { "ExponentPriceReads", R"({"id":"a","price":1.5e3})", true },
        ReadCase { "PriceOutOfRangeIsAReadError", R"({"id":"a","price":1e400})", false },
        ReadCase { "NegativeOutOfRangeIsAReadError", R"({"id":"a","average":-1e400})", false },
        ReadCase { "SlotsWithFraction", R"({"id":"a","slots":2.0})", false },
        ReadCase { "NegativeSlots", R"({"id":"a","slots":-1})", false },
        ReadCase { "FleaLevelWithExponent", R"({"id":"a","fleaLevel":1e1})", false },
        ReadCase { "OfferLevelWithFraction", R"({"id":"a","buy":[{"level":1.5}]})", false },
        ReadCase { "NullUpdated", R"({"id":"a","updated":null})", false },
        ReadCase { "NullOfferPrice", R"({"id":"a","sell":[{"trader":"t","price":null}]})", false },
        ReadCase { "NullOptionalIsAbsent", R"({"id":"a","fee":null,"fleaLevel":null})", true },
        ReadCase { "IdGivenTwice", R"({"id":"a","id":"b"})", false },
        ReadCase { "UnknownKeyOfAnyValueIsSkipped", R"({"id":"a","extra":{"deep":[1,{"x":null}]}})", true },
        ReadCase { "BannedAsText", R"({"id":"a","banned":"true"})", false },
        ReadCase { "Malformed", R"({"id":"a",})", false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Quote, IdRule)
{
    EXPECT_TRUE(market::valid_id("a"));
    EXPECT_TRUE(market::valid_id(std::string(100, 'z')));
    EXPECT_TRUE(market::valid_id("A-b_9"));
    EXPECT_FALSE(market::valid_id(""));
    EXPECT_FALSE(market::valid_id(std::string(101, 'z')));
    EXPECT_FALSE(market::valid_id("a.b"));
    EXPECT_FALSE(market::valid_id("a/b"));
    EXPECT_FALSE(market::valid_id("a b"));
    std::vector<Quote> list(3);
    list[0].id = list[1].id = "ok";
    list[2].id = "not ok";
    EXPECT_TRUE(market::has_invalid_id(list));
    EXPECT_FALSE(market::has_invalid_id({}));
}

}
