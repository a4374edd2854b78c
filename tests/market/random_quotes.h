#pragma once

// Quote tables drawn at random, with the texts and numbers where the JSON writer and the compact
// table are easiest to get wrong, and the cache that holds one.

#include "market/cache.h"
#include "market/quote.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace market_test {

// Texts where the writer's escaping matters: quotes, backslashes, every control byte, multi-byte
// UTF-8 (including U+2028 and a four-byte sign), lone surrogates as their bytes are held, and bytes
// that are not UTF-8 at all.
inline std::string random_text(std::mt19937_64& rng)
{
    static const std::vector<std::string> pieces { "a", "Z", "7", " ", "\"", "\\", "/", "\x7f", "é", "€",
        "\xe2\x80\xa8", "\xf0\x9f\x94\xab", "\xed\xa0\x80", "\xed\xbf\xbf", "\xff", "\xc3", "\b", "\t", "\n",
        "\f", "\r", std::string(1, '\0'), "\x01", "\x1f", "Item", "Тарков" };
    std::string text;
    auto length = rng() % 12;
    for (std::uint64_t i = 0; i < length; ++i)
        text += pieces[rng() % pieces.size()];
    return text;
}

// Numbers in every form the writer spells apart: whole, fractional, tiny and huge exponents, signed
// zero, the shortest-round-trip edge, whole numbers about the largest that are held exactly and
// values that are not finite.
inline double random_number(std::mt19937_64& rng)
{
    switch (rng() % 10) {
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
    case 8: {
        static const double edges[] = { 9'007'199'254'740'992.0, 1e16, 9.2233720368547758e18,
            1.8446744073709552e19, std::numeric_limits<double>::max(), 1e15, 1.0 };
        double edge = edges[rng() % std::size(edges)];
        for (auto steps = rng() % 4; steps > 0; --steps)
            edge = std::nextafter(edge, rng() % 2 ? 0.0 : std::numeric_limits<double>::infinity());
        return rng() % 2 ? -edge : edge;
    }
    default: {
        std::uint64_t bits = rng();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    }
}

inline std::optional<double> maybe_number(std::mt19937_64& rng)
{
    if (rng() % 4 == 0)
        return std::nullopt;
    return random_number(rng);
}

inline std::uint64_t random_count(std::mt19937_64& rng)
{
    return rng() % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() - rng() % 3 : rng() % 100'000;
}

inline std::vector<market::Offer> random_offers(std::mt19937_64& rng)
{
    std::vector<market::Offer> offers(rng() % 4);
    for (auto& offer : offers)
        offer = { random_text(rng), random_number(rng), random_number(rng), random_text(rng),
            random_count(rng) };
    return offers;
}

inline std::vector<market::Quote> random_table(std::mt19937_64& rng, std::size_t count)
{
    std::vector<market::Quote> quotes(count);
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

// A cache of `quotes` fetched at `now`, fresh for an hour.
inline market::Cache cache_of(std::uint64_t now, std::vector<market::Quote> quotes)
{
    market::Cache cache;
    cache.version = 1;
    cache.fetchedAt = now;
    cache.expiresAt = now + 3'600;
    cache.quotes = std::move(quotes);
    return cache;
}

}
