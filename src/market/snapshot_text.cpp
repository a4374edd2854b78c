#include "market/snapshot_text.h"

#include "base/json.h"

#include <string_view>

namespace market {

namespace {

    // Room for a number as prices are spelt ("123456.0"); longer ones only make the buffer grow,
    // and a room far above the text would be held as long as the answer.
    constexpr std::size_t kNumberRoom = 8;

    void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}

std::string snapshot_text(const MarketSnapshot& snapshot, const QuoteTable& quotes)
{
    std::size_t room = 200 + snapshot.mode.size();
    for (std::size_t at = 0; at < quotes.size(); ++at)
        room += quotes.json_room(at, kNumberRoom);
    std::string out;
    out.reserve(room);
    out += "{\"mode\":";
    base::json::write_string(out, snapshot.mode);
    out += ",\"manualRefreshAt\":";
    append_unsigned(out, snapshot.manualRefreshAt);
    out += ",\"fetchedAt\":";
    append_unsigned(out, snapshot.fetchedAt);
    out += ",\"expiresAt\":";
    append_unsigned(out, snapshot.expiresAt);
    out += ",\"retryAt\":";
    append_unsigned(out, snapshot.retryAt);
    out += ",\"refreshing\":";
    put_bool(out, snapshot.refreshing);
    out += ",\"stale\":";
    put_bool(out, snapshot.stale);
    out += ",\"quotes\":";
    quotes.append_json_list(out);
    out += '}';
    return out;
}

}
