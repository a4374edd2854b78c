// The compact table against the plain list it is made from: every lookup its callers make (the
// scanner's ids, the price alerts' id, ban and price, the snapshot's and the cache file's text, a
// full copy for loot valuation) answers as the list does, on many generated tables.

#include "fixture.h"
#include "random_quotes.h"

#include "market/cache.h"
#include "market/internal.h"
#include "market/quote_table.h"
#include "market/snapshot_text.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace market_test {
namespace {

    std::string quote_text(const market::Quote& quote)
    {
        std::string text;
        base::json::Writer writer(text);
        base::json::Codec<market::Quote>::write(writer, quote);
        return text;
    }

    std::string list_text(const std::vector<market::Quote>& quotes)
    {
        std::string text;
        base::json::Writer writer(text);
        base::json::Codec<std::vector<market::Quote>>::write(writer, quotes);
        return text;
    }

    // Equal as stored: the same bits, so that not-a-number equals itself.
    bool same_number(const std::optional<double>& a, const std::optional<double>& b)
    {
        return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0);
    }

    TEST(QuoteTable, AnswersEveryLookupAsTheListForManyGeneratedTables)
    {
        std::mt19937_64 rng(20'261'218);
        market::Cache fields;
        fields.version = 1;
        fields.etag = "e";
        for (int round = 0; round < 300; ++round) {
            auto quotes = random_table(rng, round % 50 == 0 ? 0 : rng() % 40);
            market::QuoteTable table(quotes);
            ASSERT_EQ(table.size(), quotes.size());
            std::size_t elements = quotes.size();
            for (std::size_t at = 0; at < quotes.size(); ++at) {
                const auto& quote = quotes[at];
                elements += quote.buy.size() + quote.sell.size();
                ASSERT_EQ(table.id(at), quote.id) << "round " << round << ", quote " << at;
                ASSERT_EQ(table.banned(at), quote.banned) << "round " << round << ", quote " << at;
                ASSERT_TRUE(same_number(table.price(at), quote.price))
                    << "round " << round << ", quote " << at;
                ASSERT_EQ(quote_text(table.quote(at)), quote_text(quote))
                    << "round " << round << ", quote " << at;
                std::string appended;
                table.append_json(appended, at);
                ASSERT_EQ(appended, quote_text(quote)) << "round " << round << ", quote " << at;
            }
            EXPECT_EQ(table.elements(), elements);
            EXPECT_EQ(list_text(table.quotes()), list_text(quotes)) << "round " << round;

            // The cache file's text, written from the table and from the list.
            std::string from_table;
            std::string from_list;
            base::json::Writer table_writer(from_table);
            base::json::Writer list_writer(from_list);
            market::write_with_quotes(table_writer, fields, table, [] {});
            market::write_with_quotes(list_writer, fields, quotes, [] {});
            ASSERT_EQ(from_table, from_list) << "round " << round;

            // Read back from the text straight into a table, and as a list (a non-finite offer
            // number, written as null, fails both).
            auto text = list_text(quotes);
            base::json::TextInput in(text);
            market::QuoteTable read;
            auto ok = market::read_quote_table(in, read, market::kMaxQuotes);
            auto plain = base::json::from_text<std::vector<market::Quote>>(text);
            ASSERT_EQ(ok.has_value(), plain.has_value()) << "round " << round;
            if (ok) {
                EXPECT_EQ(list_text(read.quotes()), list_text(*plain)) << "round " << round;
            }
        }
    }

    TEST(QuoteTable, ReadingStopsAtTheQuoteAfterItsLimit)
    {
        base::json::TextInput in(R"([{"id":"a"},{"id":"b"},{"id":"c"}])");
        market::QuoteTable read;
        EXPECT_FALSE(market::read_quote_table(in, read, 2));
        base::json::TextInput again(R"([{"id":"a"},{"id":"b"}])");
        ASSERT_TRUE(market::read_quote_table(again, read, 2));
        EXPECT_EQ(read.size(), 2u);
    }

    // Ids the market accepts, from so few letters that requests and tables repeat them.
    std::string short_id(std::mt19937_64& rng)
    {
        static constexpr std::string_view kLetters = "ab-_Z9";
        std::string id;
        auto length = 1 + rng() % 2;
        for (std::uint64_t i = 0; i < length; ++i)
            id += kLetters[rng() % kLetters.size()];
        return id;
    }

    class CompactMarket : public MarketTest { };

    TEST_F(CompactMarket, ScannerQuotesAndSnapshotsAnswerAsThePlainListOfTheFile)
    {
        std::mt19937_64 rng(66);
        hold_tasks = true;
        for (int round = 0; round < 20; ++round) {
            // What a cache file can hold: plain texts, finite offer numbers.
            auto quotes = random_table(rng, rng() % 60);
            for (auto& quote : quotes) {
                quote.id = short_id(rng);
                quote.name = short_id(rng);
                quote.updated = short_id(rng);
                for (auto* offers : { &quote.buy, &quote.sell }) {
                    for (auto& offer : *offers) {
                        offer.trader = short_id(rng);
                        offer.currency = short_id(rng);
                        offer.price = std::isfinite(offer.price) ? offer.price : 1.0;
                        offer.priceRub = std::isfinite(offer.priceRub) ? offer.priceRub : 2.0;
                    }
                }
            }
            std::filesystem::create_directories(cache_folder());
            market::save_cache(cache_folder(), "pve", cache_of(now(), quotes));
            auto market = open();

            auto snapshot = market.snapshot("pve", false);
            ASSERT_TRUE(snapshot);
            EXPECT_EQ(list_text(snapshot->quotes), list_text(quotes)) << "round " << round;
            market::Table shown;
            auto fields = market.snapshot("pve", false, shown);
            ASSERT_TRUE(fields && shown);
            fields->quotes = quotes;
            EXPECT_EQ(market::snapshot_text(*fields, *shown), base::json::to_text(*fields))
                << "round " << round;

            for (int ask = 0; ask < 10; ++ask) {
                std::vector<std::string> ids(rng() % 5);
                for (auto& id : ids)
                    id = short_id(rng);
                std::vector<market::Quote> plain;
                for (const auto& quote : quotes) {
                    if (std::find(ids.begin(), ids.end(), quote.id) != ids.end())
                        plain.push_back(quote);
                }
                auto set = market.scanner_quotes("pve", ids);
                EXPECT_EQ(list_text(set.quotes), list_text(plain)) << "round " << round << ", ask " << ask;
                EXPECT_FALSE(set.stale);
            }
        }
    }

}
}
