#include "market/snapshot_text.h"

#include "base/json.h"

#include <charconv>
#include <string_view>

namespace market {

namespace {

    // Room for a number as prices are spelt ("123456.0"); longer ones only make the buffer grow,
    // and a room far above the text would be held as long as the answer.
    constexpr std::size_t kNumberRoom = 8;

    void put_unsigned(std::string& out, std::uint64_t value)
    {
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        (void)ec;
        out.append(buffer, end);
    }

    void put_double(std::string& out, const std::optional<double>& value)
    {
        if (value)
            base::json::write_double(out, *value);
        else
            out += "null";
    }

    void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

    std::size_t offers_room(const std::vector<Offer>& offers)
    {
        std::size_t room = 2;
        for (const auto& offer : offers)
            room += 62 + 2 * kNumberRoom + offer.trader.size() + offer.currency.size();
        return room;
    }

    void put_offers(std::string& out, const std::vector<Offer>& offers)
    {
        out += '[';
        bool first = true;
        for (const auto& offer : offers) {
            if (!first)
                out += ',';
            first = false;
            out += "{\"trader\":";
            base::json::write_string(out, offer.trader);
            out += ",\"price\":";
            base::json::write_double(out, offer.price);
            out += ",\"priceRub\":";
            base::json::write_double(out, offer.priceRub);
            out += ",\"currency\":";
            base::json::write_string(out, offer.currency);
            out += ",\"level\":";
            put_unsigned(out, offer.level);
            out += '}';
        }
        out += ']';
    }

    std::size_t quote_room(const Quote& quote)
    {
        return 160 + 9 * kNumberRoom + quote.id.size() + quote.name.size() + quote.updated.size()
            + offers_room(quote.buy) + offers_room(quote.sell);
    }

    void put_quote(std::string& out, const Quote& quote)
    {
        out += "{\"id\":";
        base::json::write_string(out, quote.id);
        out += ",\"name\":";
        base::json::write_string(out, quote.name);
        out += ",\"price\":";
        put_double(out, quote.price);
        out += ",\"average\":";
        put_double(out, quote.average);
        out += ",\"averageWeek\":";
        put_double(out, quote.averageWeek);
        out += ",\"change24\":";
        put_double(out, quote.change24);
        out += ",\"change7\":";
        put_double(out, quote.change7);
        out += ",\"change48\":";
        put_double(out, quote.change48);
        out += ",\"slots\":";
        put_unsigned(out, quote.slots);
        out += ",\"fleaLevel\":";
        if (quote.fleaLevel)
            put_unsigned(out, *quote.fleaLevel);
        else
            out += "null";
        out += ",\"banned\":";
        put_bool(out, quote.banned);
        out += ",\"updated\":";
        base::json::write_string(out, quote.updated);
        out += ",\"fee\":";
        put_double(out, quote.fee);
        out += ",\"buy\":";
        put_offers(out, quote.buy);
        out += ",\"sell\":";
        put_offers(out, quote.sell);
        out += '}';
    }

}

std::string snapshot_text(const MarketSnapshot& snapshot, const std::vector<Quote>& quotes)
{
    std::size_t room = 200 + snapshot.mode.size();
    for (const auto& quote : quotes)
        room += quote_room(quote);
    std::string out;
    out.reserve(room);
    out += "{\"mode\":";
    base::json::write_string(out, snapshot.mode);
    out += ",\"manualRefreshAt\":";
    put_unsigned(out, snapshot.manualRefreshAt);
    out += ",\"fetchedAt\":";
    put_unsigned(out, snapshot.fetchedAt);
    out += ",\"expiresAt\":";
    put_unsigned(out, snapshot.expiresAt);
    out += ",\"retryAt\":";
    put_unsigned(out, snapshot.retryAt);
    out += ",\"refreshing\":";
    put_bool(out, snapshot.refreshing);
    out += ",\"stale\":";
    put_bool(out, snapshot.stale);
    out += ",\"quotes\":[";
    bool first = true;
    for (const auto& quote : quotes) {
        if (!first)
            out += ',';
        first = false;
        put_quote(out, quote);
    }
    out += "]}";
    return out;
}

}
