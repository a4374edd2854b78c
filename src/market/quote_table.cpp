#include "market/quote_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace market {

namespace {

    // Texts up to this size are looked up among those already held; at most this many are kept
    // apart for the lookup.
    constexpr std::size_t kSharedTextBytes = 32;
    constexpr std::size_t kSharedTexts = 4'096;

    std::uint32_t narrow(std::size_t value)
    {
        if (value > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("quote table too large");
        return static_cast<std::uint32_t>(value);
    }

}

void append_unsigned(std::string& out, std::uint64_t value)
{
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

QuoteTable::QuoteTable(const std::vector<Quote>& quotes)
{
    Builder builder;
    for (const auto& quote : quotes)
        builder.add(quote);
    *this = builder.finish();
}

std::size_t QuoteTable::bytes() const
{
    return m_text.capacity() + m_quotes.capacity() * sizeof(Packed)
        + m_offers.capacity() * sizeof(PackedOffer);
}

std::vector<Offer> QuoteTable::offers(std::uint32_t first, std::uint32_t count) const
{
    std::vector<Offer> list;
    list.reserve(count);
    for (std::uint32_t index = first; index < first + count; ++index) {
        const auto& offer = m_offers[index];
        list.push_back({ std::string(text(offer.trader)), offer.price, offer.priceRub,
            std::string(text(offer.currency)), offer.level });
    }
    return list;
}

Quote QuoteTable::quote(std::size_t at) const
{
    const auto& packed = m_quotes[at];
    Quote quote;
    quote.id = text(packed.id);
    quote.name = text(packed.name);
    quote.price = number(packed, 0);
    quote.average = number(packed, 1);
    quote.averageWeek = number(packed, 2);
    quote.change24 = number(packed, 3);
    quote.change7 = number(packed, 4);
    quote.change48 = number(packed, 5);
    quote.fee = number(packed, 6);
    quote.slots = packed.slots;
    if (packed.flags & kFleaLevel)
        quote.fleaLevel = packed.fleaLevel;
    quote.banned = (packed.flags & kBanned) != 0;
    quote.updated = text(packed.updated);
    quote.buy = offers(packed.offers, packed.buy);
    quote.sell = offers(packed.offers + packed.buy, packed.sell);
    return quote;
}

std::vector<Quote> QuoteTable::quotes() const
{
    std::vector<Quote> list;
    list.reserve(size());
    for (std::size_t at = 0; at < size(); ++at)
        list.push_back(quote(at));
    return list;
}

std::size_t QuoteTable::json_room(std::size_t at, std::size_t number_room) const
{
    const auto& packed = m_quotes[at];
    std::size_t room = 160 + 9 * number_room + packed.id.size + packed.name.size + packed.updated.size + 4;
    for (std::uint32_t index = packed.offers; index < packed.offers + packed.buy + packed.sell; ++index)
        room += 62 + 2 * number_room + m_offers[index].trader.size + m_offers[index].currency.size;
    return room;
}

namespace {

    // Room for the keys, brackets and separators of one quote and of one offer, above their texts
    // and numbers.
    constexpr std::size_t kQuoteFrame = 256;
    constexpr std::size_t kOfferFrame = 96;
    constexpr std::size_t kWholeRoom = 20; // a std::uint64_t in decimal digits

    char* put(char* out, std::string_view text)
    {
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }

    char* put_whole(char* out, std::uint64_t value)
    {
        return std::to_chars(out, out + kWholeRoom, value).ptr;
    }

    // Most prices are whole. Below 2^53 a whole number is held exactly and its neighbours lie at
    // most 1 away, so no shorter digits read back to it: the JSON writer spells it as its own digits
    // and ".0". Every other number (and minus zero) goes through that writer.
    char* put_double(char* out, double value)
    {
        constexpr double kExact = 9'007'199'254'740'992.0; // 2^53
        if (value > -kExact && value < kExact && value == std::trunc(value)
            && (value != 0 || !std::signbit(value))) {
            out = std::to_chars(out, out + kWholeRoom, static_cast<std::int64_t>(value)).ptr;
            *out++ = '.';
            *out++ = '0';
            return out;
        }
        return base::json::write_double(out, value);
    }

    char* put_double(char* out, const std::optional<double>& value)
    {
        return value ? put_double(out, *value) : put(out, "null");
    }

}

std::size_t QuoteTable::json_bound(std::size_t at) const
{
    using base::json::string_room;
    const auto& packed = m_quotes[at];
    std::size_t room = kQuoteFrame + kNumbers * base::json::kDoubleRoom + 2 * kWholeRoom
        + string_room(packed.id.size) + string_room(packed.name.size) + string_room(packed.updated.size);
    for (std::uint32_t index = packed.offers; index < packed.offers + packed.buy + packed.sell; ++index) {
        room += kOfferFrame + 2 * base::json::kDoubleRoom + kWholeRoom
            + string_room(m_offers[index].trader.size) + string_room(m_offers[index].currency.size);
    }
    return room;
}

char* QuoteTable::write_text(char* out, Text held) const
{
    if (!held.plain)
        return base::json::write_string(out, text(held));
    *out++ = '"';
    out = put(out, text(held));
    *out++ = '"';
    return out;
}

char* QuoteTable::write_offers(char* out, std::uint32_t first, std::uint32_t count) const
{
    *out++ = '[';
    for (std::uint32_t index = first; index < first + count; ++index) {
        const auto& offer = m_offers[index];
        if (index != first)
            *out++ = ',';
        out = put(out, "{\"trader\":");
        out = write_text(out, offer.trader);
        out = put(out, ",\"price\":");
        out = put_double(out, offer.price);
        out = put(out, ",\"priceRub\":");
        out = put_double(out, offer.priceRub);
        out = put(out, ",\"currency\":");
        out = write_text(out, offer.currency);
        out = put(out, ",\"level\":");
        out = put_whole(out, offer.level);
        *out++ = '}';
    }
    *out++ = ']';
    return out;
}

char* QuoteTable::write_quote(char* out, std::size_t at) const
{
    const auto& packed = m_quotes[at];
    out = put(out, "{\"id\":");
    out = write_text(out, packed.id);
    out = put(out, ",\"name\":");
    out = write_text(out, packed.name);
    static constexpr std::string_view kKeys[] = { ",\"price\":", ",\"average\":", ",\"averageWeek\":",
        ",\"change24\":", ",\"change7\":", ",\"change48\":" };
    for (int index = 0; index < 6; ++index) {
        out = put(out, kKeys[index]);
        out = put_double(out, number(packed, index));
    }
    out = put(out, ",\"slots\":");
    out = put_whole(out, packed.slots);
    out = put(out, ",\"fleaLevel\":");
    out = packed.flags & kFleaLevel ? put_whole(out, packed.fleaLevel) : put(out, "null");
    out = put(out, packed.flags & kBanned ? ",\"banned\":true" : ",\"banned\":false");
    out = put(out, ",\"updated\":");
    out = write_text(out, packed.updated);
    out = put(out, ",\"fee\":");
    out = put_double(out, number(packed, 6));
    out = put(out, ",\"buy\":");
    out = write_offers(out, packed.offers, packed.buy);
    out = put(out, ",\"sell\":");
    out = write_offers(out, packed.offers + packed.buy, packed.sell);
    *out++ = '}';
    return out;
}

void QuoteTable::append_json(std::string& out, std::size_t at, std::string& scratch) const
{
    // Written in place when the room left holds the quote's worst case; else through `scratch`, so
    // that a worst case far above the text does not make `out` grow past what it is given.
    auto bound = json_bound(at);
    auto used = out.size();
    if (out.capacity() - used >= bound) {
        out.resize_and_overwrite(used + bound, [&](char* data, std::size_t) {
            return static_cast<std::size_t>(write_quote(data + used, at) - data);
        });
        return;
    }
    scratch.resize_and_overwrite(bound,
        [&](char* data, std::size_t) { return static_cast<std::size_t>(write_quote(data, at) - data); });
    out += scratch;
}

void QuoteTable::append_json(std::string& out, std::size_t at) const
{
    std::string scratch;
    append_json(out, at, scratch);
}

void QuoteTable::append_json_list(std::string& out) const
{
    std::string scratch;
    out += '[';
    for (std::size_t at = 0; at < size(); ++at) {
        if (at != 0)
            out += ',';
        append_json(out, at, scratch);
    }
    out += ']';
}

QuoteTable::Text QuoteTable::Builder::put(std::string_view text)
{
    Text held;
    held.at = narrow(m_table.m_text.size());
    narrow(m_table.m_text.size() + text.size());
    if (text.size() >= (1u << 31))
        throw std::length_error("quote text too large");
    held.size = static_cast<std::uint32_t>(text.size()) & 0x7fff'ffffu;
    held.plain = base::json::plain_string(text) ? 1u : 0u;
    m_table.m_text.append(text);
    return held;
}

QuoteTable::Text QuoteTable::Builder::put_shared(std::string_view text)
{
    if (text.size() > kSharedTextBytes)
        return put(text);
    auto found = m_shared.find(std::string(text));
    if (found != m_shared.end())
        return found->second;
    auto held = put(text);
    if (m_shared.size() < kSharedTexts)
        m_shared.emplace(text, held);
    return held;
}

void QuoteTable::Builder::add(const Quote& quote)
{
    Packed packed;
    packed.id = put(quote.id);
    packed.name = put(quote.name);
    packed.updated = put_shared(quote.updated);
    const std::optional<double>* numbers[kNumbers] = { &quote.price, &quote.average, &quote.averageWeek,
        &quote.change24, &quote.change7, &quote.change48, &quote.fee };
    for (int index = 0; index < kNumbers; ++index) {
        if (*numbers[index]) {
            packed.flags |= static_cast<std::uint16_t>(1u << (kNumberBit + index));
            packed.numbers[index] = **numbers[index];
        }
    }
    packed.slots = quote.slots;
    if (quote.fleaLevel) {
        packed.flags |= kFleaLevel;
        packed.fleaLevel = *quote.fleaLevel;
    }
    if (quote.banned)
        packed.flags |= kBanned;
    packed.offers = narrow(m_table.m_offers.size());
    packed.buy = narrow(quote.buy.size());
    packed.sell = narrow(quote.sell.size());
    for (const auto* list : { &quote.buy, &quote.sell }) {
        for (const auto& offer : *list) {
            m_table.m_offers.push_back({ put_shared(offer.trader), put_shared(offer.currency), offer.price,
                offer.priceRub, offer.level });
        }
    }
    m_table.m_quotes.push_back(packed);
}

QuoteTable QuoteTable::Builder::finish()
{
    m_shared.clear();
    m_table.m_text.shrink_to_fit();
    m_table.m_quotes.shrink_to_fit();
    m_table.m_offers.shrink_to_fit();
    return std::move(m_table);
}

bool QuoteTable::has_invalid_id() const
{
    for (std::size_t at = 0; at < size(); ++at) {
        if (!valid_id(id(at)))
            return true;
    }
    return false;
}

Result<void> read_quote_table(base::json::Input& in, QuoteTable& out, std::size_t most)
{
    if (auto ok = base::json::detail::open(in, base::json::Kind::array, "a sequence"); !ok)
        return ok;
    QuoteTable::Builder builder;
    std::size_t count = 0;
    Quote quote;
    TRY(base::json::for_each_element(in, [&]() -> Result<void> {
        if (count == most)
            return std::unexpected(in.fail(base::json::detail::too_many(most)));
        quote = Quote {};
        TRY(base::json::Codec<Quote>::read(in, quote));
        builder.add(quote);
        ++count;
        return {};
    }));
    out = builder.finish();
    return {};
}

}
