#pragma once

// The market's insides, shared by its source files and its tests.

#include "base/guarded.h"
#include "base/json.h"
#include "http/http_client.h"
#include "market/market.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace market {

// A mode's table as the market holds it. Never changed once made: the stored record, the fetch that
// started from it and a save outside the lock share one copy.
using Table = std::shared_ptr<const QuoteTable>;

// A table made from a list.
Table make_table(const std::vector<Quote>& quotes);

// A mode's record in memory: the fields of its cache file, with the table held apart so that storing
// the record or copying it out copies no quote. `fields.quotes` stays empty.
struct Record {
    Cache fields;
    Table table;

    // The record made from a loaded file.
    static Record of(LoadedTable loaded);
    // The table, or an empty one when there is none.
    const QuoteTable& quotes() const;
    // The table as a list, for a fetch that changes it.
    std::vector<Quote> quote_list() const { return quotes().quotes(); }
};

struct MarketState {
    ManualRefresh manual_refresh;
    std::uint64_t source_blocked_until = 0;
    std::uint64_t source_last_request = 0;
    std::map<std::string, Record> caches;
    std::set<std::string> refreshing;
};

struct Market::Shared {
    std::filesystem::path folder;
    Services services;
    ClientSettings client_settings;
    Host host;
    // Used only under fetch_lock: fetches never overlap.
    http::HttpClient client;
    base::Guarded<MarketState> state;
    // Guards no data; held by a fetch for its whole run, taken before `state`.
    std::mutex fetch_lock;

    Shared(std::filesystem::path folder, Services services, ClientSettings settings, Host host,
        http::HttpClient client, MarketState state)
        : folder(std::move(folder))
        , services(std::move(services))
        , client_settings(std::move(settings))
        , host(std::move(host))
        , client(std::move(client))
        , state(std::move(state))
    {
    }

    std::uint64_t now() const { return host.now(); }
    // Whether `table` as the mode's table keeps the tables of all modes within `kMaxHeldBytes`.
    bool fits(const std::string& mode, const QuoteTable& table);
    void emit_prices(const std::string& mode) const;
    void check_alerts(const std::string& mode, const Record& record) const;
};

// One record of a reply's list read from its own text: `left` is what the reply may still build in
// array elements, taken down by what a kept record used. A record whose bytes or values the reader
// refuses costs only itself; one that ran out of the reply's budget fails the reply.
struct RecordRead {
    bool kept = false;
    bool over_budget = false;
    std::string error; // why a record that was not kept was refused
};

template <class T> RecordRead read_record(std::string_view raw, T& out, std::size_t& left)
{
    base::json::BudgetedTextInput in(raw, left);
    auto read = base::json::Codec<T>::read(in, out);
    if (read)
        read = in.finish();
    if (!read)
        return { false, in.left() == 0, std::move(read.error()) };
    left = in.left();
    return { true, false, {} };
}

// A GET of `url` with the market client's time limits and redirect allowance.
http::HttpRequest request_to(const Market::Shared& market, std::string url, std::vector<std::string> headers);

// Sums of a time and a duration stop at the largest value instead of wrapping.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The primary back-off: now + max(W, min(120 × 2^min(failures, 5), 3,600)) + r, with `failures`
// already counted up.
std::uint64_t primary_retry(
    std::uint64_t now, std::uint64_t wait, std::uint32_t failures, std::uint64_t random);
// The detail refresh back-off: now + max(W, min(900 × 2^min(failures, 5), 21,600)).
std::uint64_t detail_retry(std::uint64_t now, std::uint64_t wait, std::uint32_t failures);
// A uniform whole number from 0 to 29.
std::uint64_t random_slack();

// The snapshot merge: the new list in its order, detail fields kept from the old quotes of the same
// id, and while `fill_gaps` missing prices, averages and offers filled from them.
std::vector<Quote> merge_snapshot(std::vector<Quote> fresh, const std::vector<Quote>& old, bool fill_gaps);

// The steps of a fetch that work on its private copy of the mode's record; a changed table is a new
// one.
void refresh_details(Market::Shared& market, const std::string& mode, Record& record);
// True when the public list was adopted.
bool public_fallback(Market::Shared& market, const Market& handle, const std::string& mode, Record& record);

}
