#include "market/snapshot_text.h"

#include "base/json.h"
#include "random_quotes.h"
#include "support/peak_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace {

using market::MarketSnapshot;
using market::Offer;
using market::Quote;
using market_test::random_count;
using market_test::random_table;
using market_test::random_text;

MarketSnapshot random_fields(std::mt19937_64& rng)
{
    MarketSnapshot fields;
    fields.mode = rng() % 5 == 0 ? random_text(rng) : "pvp-season";
    fields.manualRefreshAt = random_count(rng);
    fields.fetchedAt = random_count(rng);
    fields.expiresAt = random_count(rng);
    fields.retryAt = random_count(rng);
    fields.refreshing = rng() % 2;
    fields.stale = rng() % 2;
    return fields;
}

TEST(SnapshotText, IsTheDeclaredWritersTextForManyGeneratedTables)
{
    std::mt19937_64 rng(20'261'218);
    for (int round = 0; round < 400; ++round) {
        auto fields = random_fields(rng);
        auto quotes = random_table(rng, round % 50 == 0 ? 0 : rng() % 40);
        auto fast = market::snapshot_text(fields, market::QuoteTable(quotes));
        fields.quotes = quotes;
        auto plain = base::json::to_text(fields);
        if (fast != plain) {
            auto at = static_cast<std::size_t>(
                std::mismatch(fast.begin(), fast.end(), plain.begin(), plain.end()).first - fast.begin());
            auto from = at < 40 ? 0 : at - 40;
            FAIL() << "round " << round << ", byte " << at << ": fast \"" << fast.substr(from, 80)
                   << "\" declared \"" << plain.substr(from, 80) << "\"";
        }
    }
}

TEST(SnapshotText, HoldsLittleMoreThanTheTextOfAFullTable)
{
    // Quotes as a full table of the sites holds them: plain names, whole prices, a few offers.
    std::vector<Quote> quotes(15'000);
    for (std::size_t i = 0; i < quotes.size(); ++i) {
        auto& quote = quotes[i];
        quote.id = std::string(24, static_cast<char>('a' + i % 26));
        quote.name = "Item number " + std::to_string(i) + " of the market";
        quote.price = 100.0 + static_cast<double>(i * 37 % 900'000);
        quote.average = quote.price;
        quote.change24 = 1.5;
        quote.slots = 2;
        quote.fleaLevel = 15;
        quote.updated = "2026-12-18T02:00:00Z";
        for (int k = 0; k < 4; ++k)
            quote.sell.push_back({ "Therapist", 1'000.0 + k, 1'000.0 + k, "RUB", 1 });
    }
    MarketSnapshot fields;
    fields.mode = "regular";
    market::QuoteTable table(quotes);
    support::PeakMemory window;
    auto text = market::snapshot_text(fields, table);
    auto peak = window.peak();
    ASSERT_GT(text.size(), 8 * support::MiB);
    // One buffer close to the text's size: no second buffer while it grows, no room held far past it.
    EXPECT_LE(peak, text.size() + text.size() / 4) << "text " << text.size();
    EXPECT_LE(text.capacity(), text.size() + text.size() / 4);
}

}
