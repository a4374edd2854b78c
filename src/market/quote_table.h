#pragma once

// A quote table as the market keeps it between fetches: the same records as a list of `Quote`, held
// compact. Three full tables stay in memory for the whole run, and a `Quote` with its strings and
// offer lists takes about a kilobyte; here every text of a table lives in one buffer, repeated short
// texts (traders, currencies, times) once, and the offers of all quotes in one array.

#include "base/json.h"
#include "market/quote.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace market {

class QuoteTable {
public:
    QuoteTable() = default;
    explicit QuoteTable(const std::vector<Quote>& quotes);

    std::size_t size() const { return m_quotes.size(); }
    bool empty() const { return m_quotes.empty(); }
    // Quotes and offers, as a cache file counts its array elements.
    std::size_t elements() const { return m_quotes.size() + m_offers.size(); }
    // Heap bytes the table holds.
    std::size_t bytes() const;

    std::string_view id(std::size_t at) const { return text(m_quotes[at].id); }
    bool banned(std::size_t at) const { return (m_quotes[at].flags & kBanned) != 0; }
    std::optional<double> price(std::size_t at) const { return number(m_quotes[at], 0); }
    // True when any quote's id breaks the market's id rule (`valid_id`).
    bool has_invalid_id() const;
    // The quote at `at` as its own record.
    Quote quote(std::size_t at) const;
    // The whole table as a list.
    std::vector<Quote> quotes() const;

    // Appends the quote at `at` as JSON text, byte for byte as the declared writer spells a `Quote`,
    // and an upper guess of that text's size for numbers spelt in up to `number_room` bytes.
    void append_json(std::string& out, std::size_t at) const;
    std::size_t json_room(std::size_t at, std::size_t number_room) const;
    // The whole table as the declared writer spells a list of `Quote`, appended to `out`.
    void append_json_list(std::string& out) const;

    // Builds a table one quote at a time, so that a list read from a file never stands whole beside
    // its compact form.
    class Builder;

private:
    // A text of the buffer: its start and length, and whether JSON holds it as it stands (no byte
    // to escape), as nearly every text of a real table does.
    struct Text {
        std::uint32_t at = 0;
        std::uint32_t size : 31 = 0;
        std::uint32_t plain : 1 = 0;
    };
    struct PackedOffer {
        Text trader;
        Text currency;
        double price = 0;
        double priceRub = 0;
        std::uint64_t level = 0;
    };
    static constexpr std::uint16_t kBanned = 1 << 0;
    static constexpr std::uint16_t kFleaLevel = 1 << 1;
    // Bit 2 + n: the optional number n (price, average, averageWeek, change24, change7, change48,
    // fee) holds a value.
    static constexpr int kNumberBit = 2;
    static constexpr int kNumbers = 7;
    struct Packed {
        Text id;
        Text name;
        Text updated;
        std::uint32_t offers = 0; // the first of its offers in `m_offers`: buy, then sell
        std::uint32_t buy = 0;
        std::uint32_t sell = 0;
        std::uint16_t flags = 0;
        double numbers[kNumbers] {};
        std::uint64_t slots = 0;
        std::uint64_t fleaLevel = 0;
    };

    std::string_view text(Text text) const { return std::string_view(m_text).substr(text.at, text.size); }
    static std::optional<double> number(const Packed& quote, int index)
    {
        if ((quote.flags & (1u << (kNumberBit + index))) == 0)
            return std::nullopt;
        return quote.numbers[index];
    }
    std::vector<Offer> offers(std::uint32_t first, std::uint32_t count) const;
    // The quote's text is written straight into a buffer with `json_bound` bytes of room.
    std::size_t json_bound(std::size_t at) const;
    char* write_quote(char* out, std::size_t at) const;
    char* write_text(char* out, Text held) const;
    char* write_offers(char* out, std::uint32_t first, std::uint32_t count) const;
    void append_json(std::string& out, std::size_t at, std::string& scratch) const;

    std::string m_text;
    std::vector<Packed> m_quotes;
    std::vector<PackedOffer> m_offers;
};

class QuoteTable::Builder {
public:
    void add(const Quote& quote);
    QuoteTable finish();

private:
    Text put(std::string_view text);
    Text put_shared(std::string_view text);
    QuoteTable m_table;
    // Repeated short texts once each; bounded, so that a table of unique texts does not grow a
    // second index of them.
    std::unordered_map<std::string, Text> m_shared;
};

// Appends a whole number in decimal digits, as the JSON writer spells it.
void append_unsigned(std::string& out, std::uint64_t value);

// Reads a JSON list of `Quote` into `out`, each quote straight into the table; a list of more than
// `most` quotes fails as soon as the next one starts.
Result<void> read_quote_table(base::json::Input& in, QuoteTable& out, std::size_t most);

}
