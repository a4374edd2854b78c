// Any bytes as what the market reads from outside. The first byte picks the reader:
//   0: a Retry-After or Date header of a failed reply;
//   1: the public game-data feed's item list;
//   2: the outside price site's item list (JSON, its entries for each game mode laid over a table);
//   3: the site's text form of the list;
//   4: a mode's cache file, which holds the quotes of the snapshot service.
// Nothing read may break the rules the market relies on after it.

#include "market/cache.h"
#include "market/replies.h"
#include "market/sources.h"

#include "fuzz_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using fuzz::check;

namespace {

constexpr std::uint64_t kNow = 1'715'979'780;

void fuzz_header(std::string_view text)
{
    (void)market::http_date(text, kNow);
    auto wait = market::retry_after_wait(text, kNow, 17);
    check(wait == 17 || wait >= 60);
}

void fuzz_feed(std::string_view text)
{
    auto feed = base::json::from_text<market::Feed>(text);
    if (!feed)
        return;
    auto quotes = market::feed_quotes(feed->data);
    check(quotes.size() <= feed->data.items.kept.size());
    check(std::ranges::is_sorted(quotes, {}, &market::Quote::id));
}

void fuzz_site(std::string_view text)
{
    for (std::string_view mode : { "regular", "pve", "pvp-season" }) {
        auto entries = market::site_entries(text, market::site_mode_code(mode));
        if (!entries)
            return;
        check(entries->size() <= market::kMaxSiteEntries);
        std::map<std::string, market::Quote> site;
        for (const auto& entry : *entries) {
            if (auto pair = market::site_item_quote(entry)) {
                check(pair->first == pair->second.id);
                site.insert_or_assign(std::move(pair->first), std::move(pair->second));
            }
        }
        std::vector<market::Quote> table(3);
        table[0].id = "5449016a4bdc2d6f028b456f";
        table[1].id = "59faff1d86f7746c51718c9c";
        table[2].id = "5696686a4bdc2da3298b456a";
        auto before = table;
        market::overlay_site(table, std::move(site));
        check(table.size() == before.size());
        for (std::size_t i = 0; i < table.size(); ++i)
            check(table[i].id == before[i].id);
    }
}

void fuzz_cache(std::string_view text)
{
    auto cache = base::json::from_text<market::Cache>(text);
    if (!cache)
        return;
    auto back = base::json::from_text<market::Cache>(base::json::to_text(*cache));
    check(back && *back == *cache);
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        fuzz_header(input);
        break;
    case 1:
        fuzz_feed(input);
        break;
    case 2:
        fuzz_site(input);
        break;
    case 3:
        (void)market::decode_text_form(input);
        break;
    default:
        fuzz_cache(input);
        break;
    }
    return 0;
}
