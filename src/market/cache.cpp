#include "market/cache.h"

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/file.h"
#include "base/kept_files.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <tuple>
#include <type_traits>

namespace market {

namespace {

    constexpr std::string_view kUnavailable = "market.unavailable";
    constexpr std::uint64_t kMaxAgeSeconds = 2'592'000; // 30 days
    constexpr std::uint64_t kFutureSlack = 300;
    // The longest wait the program sets itself: the detail back-off's cap and a refused source's pause.
    constexpr std::uint64_t kLongestWait = 21'600;
    // Three small entries; anything far larger is no file the market wrote.

    bool only_white_space(base::json::TextInput& in) { return static_cast<bool>(in.finish()); }

    // The object form: every value a non-negative whole number; keys that name no mode are dropped.
    std::optional<ManualRefresh> object_form(std::string_view text)
    {
        auto read = base::json::from_text<std::map<std::string, std::uint64_t>>(text);
        if (!read)
            return std::nullopt;
        ManualRefresh times;
        for (auto& [mode, time] : *read) {
            if (is_mode(mode))
                times.emplace(mode, time);
        }
        return times;
    }

    std::optional<std::uint64_t> number_form(std::string_view text)
    {
        base::json::TextInput in(text);
        auto token = in.next();
        if (!token || token->kind != base::json::Kind::unsigned_integer || !only_white_space(in))
            return std::nullopt;
        return token->unsigned_integer;
    }

    // The writer's text goes to the file whenever it holds this much, so that a full table never
    // stands in memory as text.
    constexpr std::size_t kPieceBytes = 1 << 20;

    // JSON text written into a file in pieces, refused once it grows past what start-up reads.
    class FileText {
    public:
        explicit FileText(int fd)
            : m_fd(fd)
        {
        }

        base::json::Writer& writer() { return m_writer; }

        // Writes out what is held once it is at least `at_least` bytes. After a failure nothing more
        // is written and the text is dropped as it comes.
        void drain(std::size_t at_least = kPieceBytes)
        {
            if (m_text.size() < at_least)
                return;
            m_total += m_text.size();
            if (m_result && m_total > kMaxFileBytes)
                m_result = base::error_message("larger than " + std::to_string(kMaxFileBytes) + " bytes");
            if (m_result)
                m_result = base::write_all(m_fd, m_text);
            m_text.clear();
        }

        Result<void> finish()
        {
            drain(0);
            return m_result;
        }

    private:
        int m_fd;
        std::string m_text;
        base::json::Writer m_writer { m_text };
        std::uint64_t m_total = 0;
        Result<void> m_result;
    };

    // The record's fields in their declared order with `quotes` in place of its own list: the
    // same text as writing the record holding that list.
    template <class Quotes> Result<void> write_record(int fd, const Cache& fields, const Quotes& quotes)
    {
        FileText text(fd);
        write_with_quotes(text.writer(), fields, quotes, [&] { text.drain(); });
        return text.finish();
    }

    std::uint64_t modified_seconds(std::filesystem::file_time_type when)
    {
        auto system = std::chrono::file_clock::to_sys(when);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
        return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    }

    template <class Quotes>
    void save_list(const std::filesystem::path& folder, std::string_view mode, const Cache& fields,
        const Quotes& quotes, std::size_t elements)
    {
        if (quotes.size() > kMaxQuotes || elements > kMaxElements)
            return;
        (void)base::write_file_atomically(
            cache_path(folder, mode), [&](int fd) { return write_record(fd, fields, quotes); },
            base::kept::market_prices.temporary_extension());
    }

}

// A file's list read straight into a compact table, at most `kMaxQuotes` quotes.
struct StoredTable {
    QuoteTable table;
};

}

namespace base::json {

template <> struct Codec<market::StoredTable> {
    static Result<void> read(Input& in, market::StoredTable& out)
    {
        return market::read_quote_table(in, out.table, market::kMaxQuotes);
    }
};

}

namespace market {

namespace {

    using StoredCache = BasicCache<StoredTable>;

    // The file's record as start-up accepts it, its list in `quotes` of the record or in `table`.
    template <class Record>
    std::optional<Record> read_cache(
        const std::filesystem::path& folder, std::string_view mode, std::uint64_t now)
    {
        auto path = cache_path(folder, mode);
        std::error_code error;
        auto status = std::filesystem::status(path, error);
        if (error || !std::filesystem::exists(status))
            return std::nullopt;
        auto modified = std::filesystem::last_write_time(path, error);
        if (error)
            return std::nullopt;
        auto modified_at = modified_seconds(modified);
        if (modified_at <= now && now - modified_at > kMaxAgeSeconds) {
            std::filesystem::remove(path, error);
            return std::nullopt;
        }
        auto size = std::filesystem::file_size(path, error);
        if (error || size > kMaxFileBytes)
            return std::nullopt;
        auto text = base::read_file(path, base::kept::market_prices.cap);
        if (!text)
            return std::nullopt;
        auto cache = base::json::from_text<Record>(*text, kMaxElements);
        std::string().swap(*text);
        if (!cache)
            return std::nullopt;
        bool bad_id = false;
        std::size_t count = 0;
        if constexpr (std::is_same_v<Record, StoredCache>) {
            bad_id = cache->quotes.table.has_invalid_id();
            count = cache->quotes.table.size();
        } else {
            bad_id = has_invalid_id(cache->quotes);
            count = cache->quotes.size();
        }
        bool future = cache->fetchedAt > now && cache->fetchedAt - now > kFutureSlack;
        if (cache->version != kCacheVersion || count > kMaxQuotes || future || bad_id)
            return std::nullopt;
        // A wait stored further ahead than the program's own longest was not set at this clock (a
        // longer one the service asked for may end with a restart). Kept, it would hold the mode's
        // refreshes back for as long as the clock once ran ahead.
        for (auto* at : { &cache->nextRetry, &cache->legacyRetry, &cache->expiresAt, &cache->directRetry,
                 &cache->sourceRetry }) {
            if (*at > now && *at - now > kLongestWait)
                *at = now;
        }
        return std::move(*cache);
    }

}

bool is_mode(std::string_view mode) { return std::find(kModes.begin(), kModes.end(), mode) != kModes.end(); }

std::filesystem::path cache_path(const std::filesystem::path& folder, std::string_view mode)
{
    return folder / (std::string(mode) + ".json");
}

void save_cache(const std::filesystem::path& folder, std::string_view mode, const Cache& cache)
{
    save_cache(folder, mode, cache, cache.quotes);
}

void save_cache(const std::filesystem::path& folder, std::string_view mode, const Cache& fields,
    const std::vector<Quote>& quotes)
{
    std::size_t elements = quotes.size();
    for (const auto& quote : quotes)
        elements += quote.buy.size() + quote.sell.size();
    save_list(folder, mode, fields, quotes, elements);
}

void save_cache(
    const std::filesystem::path& folder, std::string_view mode, const Cache& fields, const QuoteTable& quotes)
{
    save_list(folder, mode, fields, quotes, quotes.elements());
}

Result<void> save_manual_refresh(const std::filesystem::path& folder, const ManualRefresh& times)
{
    std::string text;
    base::json::write(text, times);
    if (!base::write_file_atomically(folder / base::kept::market_manual_refresh.name(), text,
            base::kept::market_manual_refresh.temporary_extension()))
        return base::error_message(kUnavailable);
    return {};
}

std::optional<Cache> load_cache(const std::filesystem::path& folder, std::string_view mode, std::uint64_t now)
{
    return read_cache<Cache>(folder, mode, now);
}

std::optional<LoadedTable> load_table(
    const std::filesystem::path& folder, std::string_view mode, std::uint64_t now)
{
    auto stored = read_cache<StoredCache>(folder, mode, now);
    if (!stored)
        return std::nullopt;
    LoadedTable loaded;
    loaded.table = std::move(stored->quotes.table);
    auto& fields = loaded.fields;
    fields.version = stored->version;
    fields.fetchedAt = stored->fetchedAt;
    fields.nextRetry = stored->nextRetry;
    fields.legacyRetry = stored->legacyRetry;
    fields.expiresAt = stored->expiresAt;
    fields.etag = std::move(stored->etag);
    fields.directRetry = stored->directRetry;
    fields.sourceRetry = stored->sourceRetry;
    fields.failures = stored->failures;
    fields.legacyFailures = stored->legacyFailures;
    return loaded;
}

LoadedManualRefresh load_manual_refresh(
    const std::filesystem::path& folder, const std::function<std::optional<std::string>()>& game_mode)
{
    LoadedManualRefresh loaded;
    auto text = base::read_file(
        folder / base::kept::market_manual_refresh.name(), base::kept::market_manual_refresh.cap);
    if (!text)
        return loaded;
    if (auto times = object_form(*text)) {
        loaded.times = std::move(*times);
        return loaded;
    }
    auto number = number_form(*text);
    if (!number)
        return loaded;
    // An unreadable settings document counts as the default mode.
    std::string mode = game_mode ? game_mode().value_or("regular") : "regular";
    if (is_mode(mode))
        loaded.times.emplace(mode, *number);
    if (auto saved = save_manual_refresh(folder, loaded.times); !saved)
        loaded.rewrite_failed = saved.error();
    return loaded;
}

}
