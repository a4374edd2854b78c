#include "market/snapshot_text.h"

#include "base/json.h"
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

// Texts where the writer's escaping matters: quotes, backslashes, every control byte, multi-byte
// UTF-8 (including U+2028 and a four-byte sign) and bytes that are not UTF-8 at all.
std::string random_text(std::mt19937_64& rng)
{
    static const std::vector<std::string> pieces { "a", "Z", "7", " ", "\"", "\\", "/", "\x7f", "é", "€",
        "\xe2\x80\xa8", "\xf0\x9f\x94\xab", "\xff", "\xc3", "\b", "\t", "\n", "\f", "\r",
        std::string(1, '\0'), "\x01", "\x1f", "Item", "Тарков" };
    std::string text;
    auto length = rng() % 12;
    for (std::uint64_t i = 0; i < length; ++i)
        text += pieces[rng() % pieces.size()];
    return text;
}

// Numbers in every form the writer spells apart: whole, fractional, tiny and huge exponents, signed
// zero, the shortest-round-trip edge and values that are not finite.
double random_number(std::mt19937_64& rng)
{
    switch (rng() % 9) {
    case 0:
        return static_cast<double>(rng() % 1'000'000);
    case 1:
        return static_cast<double>(rng() % 100'000) / 100.0;
    case 2:
        return -static_cast<double>(rng() % 1'000);
    case 3:
        return std::ldexp(static_cast<double>(rng() % 1'000'000 + 1), static_cast<int>(rng() % 200) - 100);
    case 4:
        return rng() % 2 ? 0.0 : -0.0;
    case 5:
        return std::numeric_limits<double>::quiet_NaN();
    case 6:
        return rng() % 2 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    case 7:
        return std::nextafter(1e16, rng() % 2 ? 1e17 : 0.0);
    default: {
        std::uint64_t bits = rng();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    }
}

std::optional<double> maybe_number(std::mt19937_64& rng)
{
    if (rng() % 4 == 0)
        return std::nullopt;
    return random_number(rng);
}

std::uint64_t random_count(std::mt19937_64& rng)
{
    return rng() % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() - rng() % 3 : rng() % 100'000;
}

std::vector<Offer> random_offers(std::mt19937_64& rng)
{
    std::vector<Offer> offers(rng() % 4);
    for (auto& offer : offers)
        offer = { random_text(rng), random_number(rng), random_number(rng), random_text(rng),
            random_count(rng) };
    return offers;
}

std::vector<Quote> random_table(std::mt19937_64& rng, std::size_t count)
{
    std::vector<Quote> quotes(count);
    for (auto& quote : quotes) {
        quote.id = random_text(rng);
        quote.name = random_text(rng);
        quote.price = maybe_number(rng);
        quote.average = maybe_number(rng);
        quote.averageWeek = maybe_number(rng);
        quote.change24 = maybe_number(rng);
        quote.change7 = maybe_number(rng);
        quote.change48 = maybe_number(rng);
        quote.slots = random_count(rng);
        if (rng() % 2)
            quote.fleaLevel = random_count(rng);
        quote.banned = rng() % 2;
        quote.updated = random_text(rng);
        quote.fee = maybe_number(rng);
        quote.buy = random_offers(rng);
        quote.sell = random_offers(rng);
    }
    return quotes;
}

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
        auto fast = market::snapshot_text(fields, quotes);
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
    support::PeakMemory window;
    auto text = market::snapshot_text(fields, quotes);
    auto peak = window.peak();
    ASSERT_GT(text.size(), 8 * support::MiB);
    // One buffer close to the text's size: no second buffer while it grows, no room held far past it.
    EXPECT_LE(peak, text.size() + text.size() / 4) << "text " << text.size();
    EXPECT_LE(text.capacity(), text.size() + text.size() / 4);
}

}
