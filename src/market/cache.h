#pragma once

// The per-mode record of the market, the same in memory and in its cache file, and the files of the
// cache folder "prices-v1": one "<mode>.json" per game mode and "manual-refresh.json".

#include "base/kept_files.h"
#include "base/result.h"
#include "market/quote.h"
#include "market/quote_table.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace market {

// The game modes, compared as exact byte strings, in byte order.
inline constexpr std::array<std::string_view, 3> kModes { "pve", "pvp-season", "regular" };
bool is_mode(std::string_view mode);

inline constexpr std::string_view kFolderName = "prices-v1";
inline constexpr std::string_view kManualRefreshFile = base::kept::market_manual_refresh.name();
inline constexpr std::uint64_t kMaxFileBytes = 25'165'824; // 24 MiB, for cache files and replies
inline constexpr std::size_t kMinQuotes = 1'000;
inline constexpr std::size_t kMaxQuotes = 15'000;
// Array elements (quotes, offers, item types) a cache file or a reply may hold in all: a 24 MiB
// text of tiny elements would otherwise be read into a table many times its size.
inline constexpr std::size_t kMaxElements = 300'000;
inline constexpr std::uint8_t kCacheVersion = 1;
// Heap bytes the tables of all modes may hold together: the limits above hold per file, and three
// tables at them would be kept for the whole run. Full tables as the services send them take some
// 7 MiB each.
inline constexpr std::size_t kMaxHeldBytes = 48 * (std::size_t { 1 } << 20);

// Times are whole seconds since 1970; 0 means never, or no waiting. `Quotes` is the list as it is
// held: `Cache` holds a plain list; start-up reads a file straight into a compact table.
template <class Quotes> struct BasicCache {
    std::uint8_t version = 0; // 1 in every file a fetch writes; 0 for a record made empty in memory
    std::uint64_t fetchedAt = 0;
    std::uint64_t nextRetry = 0; // the maker's snapshot service is not asked before it
    std::uint64_t legacyRetry = 0; // the next detail refresh from the outside site
    std::uint64_t expiresAt = 0;
    std::string etag;
    std::uint64_t directRetry = 0; // the next public game-data fallback
    std::uint64_t sourceRetry = 0; // copy of the market-wide block of the public service
    std::uint32_t failures = 0;
    std::uint32_t legacyFailures = 0;
    Quotes quotes;

    bool operator==(const BasicCache&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<BasicCache>("struct Cache",
            field("version", &BasicCache::version).or_default(),
            field("fetchedAt", &BasicCache::fetchedAt).or_default(),
            field("nextRetry", &BasicCache::nextRetry).or_default(),
            field("legacyRetry", &BasicCache::legacyRetry).or_default(),
            field("expiresAt", &BasicCache::expiresAt).or_default(),
            field("etag", &BasicCache::etag).or_default(),
            field("directRetry", &BasicCache::directRetry).or_default(),
            field("sourceRetry", &BasicCache::sourceRetry).or_default(),
            field("failures", &BasicCache::failures).or_default(),
            field("legacyFailures", &BasicCache::legacyFailures).or_default(),
            field("quotes", &BasicCache::quotes).or_default().at_most(kMaxQuotes));
    }
};
using Cache = BasicCache<std::vector<Quote>>;

// Writes `record` as its declaration says, with `quotes` (a list or a table) in place of its own
// (empty) quote list, so that a table held apart is written without being copied into the record;
// `after_quote` runs after each quote (a file writer drains its buffer there).
template <typename T, typename Quotes, typename After>
void write_with_quotes(base::json::Writer& writer, const T& record, const Quotes& quotes, After&& after_quote)
{
    static constexpr auto declaration = T::json_record();
    writer.begin_object();
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                using Member = std::remove_cvref_t<decltype(record.*f.member)>;
                writer.key(f.key);
                if constexpr (std::is_same_v<Member, std::vector<Quote>>) {
                    writer.begin_array();
                    if constexpr (std::is_same_v<Quotes, QuoteTable>) {
                        for (std::size_t at = 0; at < quotes.size(); ++at) {
                            base::json::Codec<Quote>::write(writer, quotes.quote(at));
                            after_quote();
                        }
                    } else {
                        for (const auto& quote : quotes) {
                            base::json::Codec<Quote>::write(writer, quote);
                            after_quote();
                        }
                    }
                    writer.end_array();
                } else {
                    base::json::Codec<Member>::write(writer, record.*f.member);
                }
            };
            (one(field), ...);
        },
        declaration.fields);
    writer.end_object();
}

using ManualRefresh = std::map<std::string, std::uint64_t>;

std::filesystem::path cache_path(const std::filesystem::path& folder, std::string_view mode);

// Writes "<mode>.json" through "<mode>.next", streamed into the file and flushed to the disk; a
// failure is dropped and leaves the old file. A record that start-up would refuse for its size (more
// text than the 24 MiB a cache file is read to, more than 15,000 quotes or 300,000 array elements)
// is not written either, so the last file that loads stays.
void save_cache(const std::filesystem::path& folder, std::string_view mode, const Cache& cache);
// The same with `quotes` written as the table in place of the record's own list.
void save_cache(const std::filesystem::path& folder, std::string_view mode, const Cache& fields,
    const std::vector<Quote>& quotes);
void save_cache(const std::filesystem::path& folder, std::string_view mode, const Cache& fields,
    const QuoteTable& quotes);

// Writes "manual-refresh.json" through "manual-refresh.next", keys in byte order; any failure is
// "market.unavailable" and leaves the old file.
Result<void> save_manual_refresh(const std::filesystem::path& folder, const ManualRefresh& times);

// One mode's cache file as start-up accepts it, or nothing (the file stays, except that one older
// than 30 days is deleted). `now` is the current time in seconds.
std::optional<Cache> load_cache(
    const std::filesystem::path& folder, std::string_view mode, std::uint64_t now);
// The same read straight into a compact table, which `table` holds; the record's own list stays
// empty.
struct LoadedTable {
    Cache fields;
    QuoteTable table;
};
std::optional<LoadedTable> load_table(
    const std::filesystem::path& folder, std::string_view mode, std::uint64_t now);

// The manual-refresh times. The earlier form, one number, belongs to the settings' game mode (asked
// only then; nothing means the settings could not be read) and is rewritten at once as an object; a
// failed rewrite is `rewrite_failed` with the converted times kept.
struct LoadedManualRefresh {
    ManualRefresh times;
    std::optional<std::string> rewrite_failed;
};
LoadedManualRefresh load_manual_refresh(
    const std::filesystem::path& folder, const std::function<std::optional<std::string>()>& game_mode);

}
