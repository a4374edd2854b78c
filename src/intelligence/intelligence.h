#pragma once

// The intelligence feeds (traders' restock times, the in-game weather, item statistics), each asked
// for by kind and game mode and kept in a short-lived cache, and the trader restock alarms that
// watch the traders feed: the user's alerts in "trader-alerts-v1.json", the poll thread that keeps
// the feeds fresh and the alarm thread that notifies before a restock.

#include "base/guarded.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "http/http_client.h"
#include "price_alerts/price_alerts.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace shell {
class AppHandle;
class Window;
struct RawJson;
}

namespace intelligence {

inline constexpr std::string_view kFileName = base::kept::trader_alarms.name();
inline constexpr std::size_t kMaxAlerts = 150;
inline constexpr std::size_t kMaxFileBytes
    = base::kept::trader_alarms.cap; // this many bytes or more: no alerts

// One trader restock alert; "cycle", "sent" and "lastSent" are its cycle state (times in ms).
struct Alert {
    std::string id;
    std::string trader;
    std::string name;
    std::string mode;
    std::uint64_t leadSeconds = 0;
    std::uint8_t repeat = 0;
    bool sound = false;
    bool enabled = false;
    bool autoDisable = false;
    std::uint64_t cycle = 0;
    std::uint8_t sent = 0;
    std::uint64_t lastSent = 0;

    bool operator==(const Alert&) const = default;

    static Alert absent() { return {}; }

    static constexpr auto json_record()
    {
        using base::json::field;
        using A = Alert;
        return base::json::record<Alert>("struct Alert", field("id", &A::id), field("trader", &A::trader),
            field("name", &A::name), field("mode", &A::mode), field("leadSeconds", &A::leadSeconds),
            field("repeat", &A::repeat), field("sound", &A::sound), field("enabled", &A::enabled),
            field("autoDisable", &A::autoDisable), field("cycle", &A::cycle), field("sent", &A::sent),
            field("lastSent", &A::lastSent))
            .positional()
            .with_defaults(&Alert::absent);
    }
};

// Whether `text` is exactly one of the game's eight trader ids (24 lower-case hexadecimal digits).
bool is_known_trader(std::string_view text);

// The text when it is a valid weather description: 1 to 80 bytes of ASCII letters, digits, space,
// tab, line feed, form feed, carriage return, '-' and '_'.
std::optional<std::string> weather_text(std::string_view text);

using MonotonicClock = std::chrono::steady_clock;

struct CachedFeed {
    MonotonicClock::time_point stored;
    base::json::Value payload;
};

// The record behind the shared lock.
struct Record {
    std::vector<Alert> alerts;
    std::map<std::string, CachedFeed> cache; // "<kind>:<mode>"
    std::map<std::string, MonotonicClock::time_point> failures;
    bool save_pending = false;
    std::optional<MonotonicClock::time_point> last_write_try;
};

// Where the two services are.
struct Services {
    std::string intelligence_origin; // the maker's intelligence service
    std::string site_origin; // the outside market-price site (weather)
    std::string ca_file; // empty: the system's trust store
};

// Whether a cached payload may still be served: its age below the time to live, which drops to
// 30 s for a payload marked stale or a traders feed showing a restock time that has passed; a
// traders feed whose known trader restocked after it was fetched is not fresh at all.
bool is_fresh(std::string_view kind, MonotonicClock::time_point stored, const base::json::Value& payload,
    std::chrono::seconds ttl, MonotonicClock::time_point monotonic_now, std::uint64_t now_ms);

class Intelligence {
public:
    // "error.state" when an HTTP client cannot be built.
    static Result<std::shared_ptr<Intelligence>> create(std::filesystem::path path, std::vector<Alert> alerts,
        Services services, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // From the application: the data folder, the built-in service addresses and the switches.
    static Result<std::shared_ptr<Intelligence>> create(const shell::AppHandle& app);

    const std::filesystem::path path;
    const Services services;
    base::Guarded<Record> shared;
    // Held for a whole fetch; taken before `shared`.
    std::mutex fetch_gate;
    std::mutex item_stats_gate;

    // What the tests move: the clocks and the remote feature switches.
    std::function<MonotonicClock::time_point()> monotonic_now;
    std::function<std::uint64_t()> now_ms;
    std::function<bool(std::string_view feature)> enabled;

    // One client per gate: a client serves one request at a time.
    http::HttpClient feeds_client;
    http::HttpClient item_stats_client;
    std::chrono::milliseconds timeout;

    Intelligence(std::filesystem::path path, Services services, std::vector<Alert> alerts,
        http::HttpClient feeds, http::HttpClient item_stats, std::chrono::milliseconds timeout);
};

// A feed by kind ("traders", "weather", "item-stats") and mode, from the cache or the network.
// "error.state", "This feature is temporarily unavailable." or "intelligence.unavailable".
Result<base::json::Value> snapshot(Intelligence& intelligence, std::string_view kind, std::string_view mode);

// The start-up read of the alert file: at most 150 alerts for known traders, else none.
std::vector<Alert> load_alerts(const std::filesystem::path& path);
// Writes the list through "trader-alerts-v1.tmp"; "error.save" on failure.
Result<void> save_alerts(const std::filesystem::path& path, const std::vector<Alert>& alerts);

// (mode, trader id, restock time) from the fresh traders feeds in the cache.
std::vector<std::tuple<std::string, std::string, std::uint64_t>> restock_times(
    const Record& record, std::uint64_t now_ms);

// One notification of a pass.
struct RestockNotice {
    std::string name;
    std::string mode;
    std::uint64_t seconds = 0;
    bool sound = false;
};

// "Restock in 4:05 · PvE", "Restock now · PvP", in the settings' language.
std::string restock_line(std::string_view language, std::uint64_t seconds, std::string_view mode);

// One pass of the alarm thread at `now_ms`: the cycle updates and notices under the lock, the file
// write by the write-back rule, then the events and notifications. Returns the notices.
std::vector<RestockNotice> run_alarm_pass(Intelligence& intelligence, const price_alerts::Notifier& notifier);

// The two threads' bodies; they never return.
void poll_traders(std::shared_ptr<Intelligence> intelligence, std::function<std::string()> game_mode);
void run_alarms(std::shared_ptr<Intelligence> intelligence, price_alerts::Notifier notifier);

// Replaces the alerts, each checked, keeping the cycle state of those whose identity, trader,
// mode, lead time, enabled flag, repeat count and sound are unchanged; "error.state" or
// "error.save" (the old list kept then).
Result<void> replace_alerts(Intelligence& intelligence, const std::vector<Alert>& rules);

// The command bodies.
Result<std::vector<Alert>> trader_alerts_list(
    const shell::Window& caller, const std::shared_ptr<Intelligence>& intelligence);
Result<void> trader_alerts_save(const shell::Window& caller,
    const std::shared_ptr<Intelligence>& intelligence, const std::vector<Alert>& rules);
Result<shell::RawJson> intelligence_snapshot(const shell::Window& caller,
    const std::shared_ptr<Intelligence>& intelligence, const std::string& kind, const std::string& mode);

}
