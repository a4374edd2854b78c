#include "market/quote_table.h"

#include <algorithm>
#include <charconv>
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

    void put_double(std::string& out, const std::optional<double>& value)
    {
        if (value)
            base::json::write_double(out, *value);
        else
            out += "null";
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

void QuoteTable::append_offers(std::string& out, std::uint32_t first, std::uint32_t count) const
{
    out += '[';
    for (std::uint32_t index = first; index < first + count; ++index) {
        const auto& offer = m_offers[index];
        if (index != first)
            out += ',';
        out += "{\"trader\":";
        base::json::write_string(out, text(offer.trader));
        out += ",\"price\":";
        base::json::write_double(out, offer.price);
        out += ",\"priceRub\":";
        base::json::write_double(out, offer.priceRub);
        out += ",\"currency\":";
        base::json::write_string(out, text(offer.currency));
        out += ",\"level\":";
        append_unsigned(out, offer.level);
        out += '}';
    }
    out += ']';
}

void QuoteTable::append_json(std::string& out, std::size_t at) const
{
    const auto& packed = m_quotes[at];
    out += "{\"id\":";
    base::json::write_string(out, text(packed.id));
    out += ",\"name\":";
    base::json::write_string(out, text(packed.name));
    static constexpr std::string_view kKeys[] = { ",\"price\":", ",\"average\":", ",\"averageWeek\":",
        ",\"change24\":", ",\"change7\":", ",\"change48\":" };
    for (int index = 0; index < 6; ++index) {
        out += kKeys[index];
        put_double(out, number(packed, index));
    }
    out += ",\"slots\":";
    append_unsigned(out, packed.slots);
    out += ",\"fleaLevel\":";
    if (packed.flags & kFleaLevel)
        append_unsigned(out, packed.fleaLevel);
    else
        out += "null";
    out += packed.flags & kBanned ? ",\"banned\":true" : ",\"banned\":false";
    out += ",\"updated\":";
    base::json::write_string(out, text(packed.updated));
    out += ",\"fee\":";
    put_double(out, number(packed, 6));
    out += ",\"buy\":";
    append_offers(out, packed.offers, packed.buy);
    out += ",\"sell\":";
    append_offers(out, packed.offers + packed.buy, packed.sell);
    out += '}';
}

std::uint32_t QuoteTable::Builder::put(std::string_view text)
{
    auto at = narrow(m_table.m_text.size());
    narrow(m_table.m_text.size() + text.size());
    m_table.m_text.append(text);
    return at;
}

std::uint32_t QuoteTable::Builder::put_shared(std::string_view text)
{
    if (text.size() > kSharedTextBytes)
        return put(text);
    auto found = m_shared.find(std::string(text));
    if (found != m_shared.end())
        return found->second;
    auto at = put(text);
    if (m_shared.size() < kSharedTexts)
        m_shared.emplace(text, at);
    return at;
}

void QuoteTable::Builder::add(const Quote& quote)
{
    Packed packed;
    packed.id = { put(quote.id), narrow(quote.id.size()) };
    packed.name = { put(quote.name), narrow(quote.name.size()) };
    packed.updated = { put_shared(quote.updated), narrow(quote.updated.size()) };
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
            m_table.m_offers.push_back({ { put_shared(offer.trader), narrow(offer.trader.size()) },
                { put_shared(offer.currency), narrow(offer.currency.size()) }, offer.price, offer.priceRub,
                offer.level });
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
