#pragma once

// The market: per game mode, the last good quote table with the times and failure counters that
// decide when the next fetch may run. Snapshots answer from memory at once and start a background
// fetch when one is due; the fetch asks the maker's snapshot service, completes the table from the
// outside price site and falls back on the public game-data feed, and announces new prices with the
// event "market-prices".

#include "base/result.h"
#include "market/cache.h"
#include "market/quote.h"
#include "market/quote_table.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
class Window;
struct RawJson;
}

namespace market {

// Whole seconds since 1970 from the system clock; 0 before 1970.
std::uint64_t now_secs();

// Where the three services are, and the trust anchors that check them (empty: the system's store).
struct Services {
    std::string snapshot_origin; // the maker's market snapshot service
    std::string site_origin; // the outside market-price site
    std::string feed_origin; // the public game-data service
    std::string ca_file;
    std::string intelligence_origin; // the maker's intelligence service
    std::string status_origin; // the game publisher's status service
};

// The built-in addresses of every outside service of the market, the alerts and the dashboard.
// Builds with the test hooks honour TOLLENBROOK_TEST_MARKET_SERVICES ("<origin>" for all, or
// "<snapshot>,<site>,<feed>[,<intelligence>[,<status>]]") and TOLLENBROOK_TEST_MARKET_CA (a PEM file).
Services service_addresses();

// The price-alert check of a fetched table. The price alerts register it as managed state before
// the market is built; until they do, a fetch checks nothing.
class PriceCheck {
public:
    virtual ~PriceCheck() = default;
    virtual void evaluate(const std::string& mode, const QuoteTable& quotes, std::uint64_t fetched_at) = 0;
};

// The market's HTTP client.
struct ClientSettings {
    std::chrono::milliseconds connect_timeout { 5'000 };
    std::chrono::milliseconds total_timeout { 18'000 };
    long max_redirects = 2;
    std::string user_agent = "Tollenbrook/market-client";
};

// What the market needs of the rest of the program.
struct Host {
    // Emits an event with a JSON payload to every window.
    std::function<void(const std::string& event, const std::string& payload)> emit;
    // The price-alert check of a fetched table; runs with no market lock held.
    std::function<void(const std::string& mode, const QuoteTable& quotes, std::uint64_t fetched_at)>
        check_alerts;
    // The settings' game mode; nothing when the settings cannot be read.
    std::function<std::optional<std::string>()> game_mode;
    // Starts a task on a short-lived thread of its own.
    std::function<void(std::function<void()>)> spawn;
    // The market clock in seconds and its sleep; tests move them.
    std::function<std::uint64_t()> now;
    std::function<void(std::chrono::seconds)> sleep;
};

struct Options {
    std::filesystem::path app_data_folder;
    Services services;
    ClientSettings client;
    Host host;
};

// One mode's table with its timing, for the front-end, loot valuation and price alerts.
struct MarketSnapshot {
    std::string mode;
    std::uint64_t manualRefreshAt = 0;
    std::uint64_t fetchedAt = 0;
    std::uint64_t expiresAt = 0;
    std::uint64_t retryAt = 0;
    bool refreshing = false;
    bool stale = false;
    std::vector<Quote> quotes;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<MarketSnapshot>("struct MarketSnapshot",
            field("mode", &MarketSnapshot::mode), field("manualRefreshAt", &MarketSnapshot::manualRefreshAt),
            field("fetchedAt", &MarketSnapshot::fetchedAt), field("expiresAt", &MarketSnapshot::expiresAt),
            field("retryAt", &MarketSnapshot::retryAt), field("refreshing", &MarketSnapshot::refreshing),
            field("stale", &MarketSnapshot::stale), field("quotes", &MarketSnapshot::quotes));
    }
};

// The quotes of a few item ids, for the item scanner.
struct QuoteSet {
    std::vector<Quote> quotes;
    std::uint64_t fetched_at = 0;
    bool stale = true;
};

// The managed state. Copies share everything.
class Market {
public:
    // Builds the market from the application: its data folder, its events, the Engine's settings.
    // "market.unavailable" without a data folder or an HTTP client.
    static Result<Market> create(const shell::AppHandle& app);
    // The same from explicit parts.
    static Result<Market> create(Options options);

    // The mode's table; starts a fetch when one is due (manual: a refresh the user asked for, held
    // to one per 300 s). "market.invalidMode" or "market.unavailable".
    Result<MarketSnapshot> snapshot(std::string_view mode, bool manual) const;
    // The same without its quotes, which `shown` shares with the market instead (null when the
    // table is too old to show): what the command writes out without copying the table.
    Result<MarketSnapshot> snapshot(
        std::string_view mode, bool manual, std::shared_ptr<const QuoteTable>& shown) const;
    // The quotes of `ids` in the table's order, each once. Never fails; starts a snapshot on a
    // thread of its own when the data is stale and may be refreshed.
    QuoteSet scanner_quotes(std::string_view mode, const std::vector<std::string>& ids) const;

    // Raises the market-wide block of the public game-data service to `until` and writes it into
    // every mode's record and cache file.
    void block_source(std::uint64_t until) const;

    // Runs one fetch of `mode` on the calling thread (a started fetch runs it on its own thread).
    void fetch(const std::string& mode) const;

    const std::filesystem::path& folder() const;

    struct Shared;

private:
    explicit Market(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    friend struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// The bodies of the commands `market_snapshot` and `market_refresh` (the command table admits only
// "main" and "tactical"): the snapshot as JSON text, or its error text; "market.unavailable" when the
// work fails without an answer.
Result<shell::RawJson> snapshot_command(
    const shell::Window& caller, const std::shared_ptr<Market>& market, const std::string& mode);
Result<shell::RawJson> refresh_command(
    const shell::Window& caller, const std::shared_ptr<Market>& market, const std::string& mode);

}
