#pragma once

// Price alerts: the user's rules ("tell me when this item costs at most / at least N roubles in
// this game mode"), each with its notification state, kept in "price-alerts-v1.json"; the
// evaluation that decides when a rule fires over one mode's quotes, and the notification it gives
// (toast, taskbar attention, the alert sound, two events); the background checker.

#include "base/guarded.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "market/quote.h"
#include "market/quote_table.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
class Market;
}

namespace price_alerts {

inline constexpr std::string_view kFileName = base::kept::price_alerts.name();
inline constexpr std::size_t kMaxRules = 100;
inline constexpr std::uintmax_t kMaxFileBytes = base::kept::price_alerts.cap;

struct Rule {
    std::string id;
    std::string item;
    std::string name;
    std::string mode;
    double target = 0;
    std::string direction;
    bool enabled = false;
    bool autoDisable = false;

    bool operator==(const Rule&) const = default;

    // Whether the rule may be stored: a UUID id, a 24-digit hexadecimal item, a name that is not
    // blank and at most 180 characters, a known mode, a finite target from 1 to 1e12 and a known
    // direction.
    static bool validate(const Rule& rule);

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Rule>("struct Rule", field("id", &Rule::id), field("item", &Rule::item),
            field("name", &Rule::name), field("mode", &Rule::mode), field("target", &Rule::target),
            field("direction", &Rule::direction), field("enabled", &Rule::enabled),
            field("autoDisable", &Rule::autoDisable).or_default())
            .positional();
    }
};

// A rule with its notification state; times in whole seconds since 1970.
struct Saved {
    Rule rule;
    bool matched = false;
    std::uint64_t notified_at = 0;
    bool pending = false;
    std::optional<double> last_notified_price;

    bool operator==(const Saved&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Saved>("struct Saved", field("rule", &Saved::rule),
            field("matched", &Saved::matched).or_default(),
            field("notified_at", &Saved::notified_at).or_default(),
            field("pending", &Saved::pending).or_default(),
            field("last_notified_price", &Saved::last_notified_price))
            .positional();
    }
};

// How an alarm reaches the player; the program fills it from the application, tests with doubles.
// Shared by the price alerts and the trader restock alarms.
struct Notifier {
    // An event with a JSON payload to every window.
    std::function<void(const std::string& event, const std::string& payload)> emit;
    // Whether a remote feature switch is on.
    std::function<bool(std::string_view feature)> enabled;
    // The settings' language and notification sound; "en" and true when they cannot be read.
    std::function<std::pair<std::string, bool>()> settings;
    // Starts the main window's taskbar attention.
    std::function<void()> request_attention;
    // Plays the alert sound without waiting (dropped while one plays).
    std::function<void()> play_sound;
    // A toast with the title and body, without its own sound.
    std::function<void(const std::string& title, const std::string& body)> toast;
    // Wall-clock milliseconds since 1970 (0 before).
    std::function<std::uint64_t()> now_ms;
    // A line on standard error.
    std::function<void(std::string_view line)> complain;

    // The program's notifier: events, switches, the Engine's settings, "main"'s attention, the
    // system sound player and desktop notifications. `attention` comes from the program entry.
    static Notifier from_app(const shell::AppHandle& app, std::function<void()> attention);
};

// The texts of an alarm, in the settings' language where the built-in dictionaries have them.
std::string mode_label(std::string_view mode);
// Rounds to a whole number, halves to even, and writes it without grouping or fraction.
std::string whole_number(double value);
std::string alert_title(std::string_view language);
std::string alert_body(const Rule& rule, double price);

// The alert sound: a 380 ms two-tone RIFF/WAVE file of 18,284 bytes, built once.
std::shared_ptr<const std::string> alert_sound();

// What the state behind the lock holds.
struct Store {
    std::vector<Saved> list;
    std::optional<std::chrono::steady_clock::time_point> last_save;
    bool dirty = false;
    // Per mode, the newest fetch time evaluated. An older table reaching the evaluation late (the
    // checker reading the stored table while a fetch evaluates its newer one) would reset what
    // the newer one matched and make it fire a second time for the same price.
    std::map<std::string, std::uint64_t> evaluated;
};

// The managed state.
class PriceAlerts {
public:
    // `rejected_file`: the file at `path` exists but was not accepted whole by `load` (`rejected_why`
    // says why); it is set aside before the first save replaces it.
    PriceAlerts(std::filesystem::path path, std::vector<Saved> list, Notifier notifier,
        bool rejected_file = false, std::string rejected_why = "not read whole");

    // The start-up read of the file: at most 100 entries with valid rules in file order, or an
    // empty list when the file is missing, larger than 262,144 bytes, unreadable or not an array.
    // An entry that does not read as a `Saved` is left out alone. A file that exists but was not
    // accepted whole is set aside under a new name before the first save replaces it, so that one
    // damaged entry cannot silently cost the user any other rule.
    static std::vector<Saved> load(
        const std::filesystem::path& path, bool* rejected = nullptr, std::string* why = nullptr);

    // Built from the application: "priceAlerts.unavailable" without a data folder.
    static Result<std::shared_ptr<PriceAlerts>> create(const shell::AppHandle& app, Notifier notifier);

    std::vector<Rule> rules() const;
    std::vector<Saved> saved() const;
    std::vector<std::string> active_modes() const;

    // Replaces the list: "priceAlerts.invalid" or "priceAlerts.save", the list unchanged then.
    Result<std::vector<Rule>> replace(const std::vector<Rule>& rules);

    // The evaluation of one mode's quotes fetched at `fetched_at` (seconds): updates the rules,
    // writes the file by the write-back rule, then notifies.
    void evaluate(const std::string& mode, const market::QuoteTable& quotes, std::uint64_t fetched_at);
    // The same for a list.
    void evaluate(
        const std::string& mode, const std::vector<market::Quote>& quotes, std::uint64_t fetched_at);

    // Serialises `list` and writes it atomically; "priceAlerts.save" on failure. Sets a
    // rejected file aside first.
    Result<void> save(const std::vector<Saved>& list);

    const std::filesystem::path& path() const { return m_path; }
    const Notifier& notifier() const { return m_notifier; }

    // Time sources the tests move: wall-clock seconds and the monotonic clock.
    std::function<std::uint64_t()> now_seconds;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;

private:
    std::filesystem::path m_path;
    Notifier m_notifier;
    bool m_keep_aside = false;
    std::string m_aside_reason;
    mutable base::Guarded<Store> m_store;
};

// The fetched table's check, as the market calls it after storing fresh quotes.
void register_market_check(const shell::AppHandle& app, std::shared_ptr<PriceAlerts> alerts);

// Evaluates each of `modes` with the market's snapshot (manual false); errors are skipped.
void evaluate_modes(PriceAlerts& alerts, const market::Market& market, const std::vector<std::string>& modes);

// The checker thread's body: a first wait of 2 + f seconds, then every 30 + f seconds (f drawn
// once from 0..19) the current game mode and the active modes. Never returns.
void checker(
    std::shared_ptr<PriceAlerts> alerts, market::Market market, std::function<std::string()> game_mode);

// The command bodies.
Result<std::vector<Rule>> list_command(
    const shell::Window& caller, const std::shared_ptr<PriceAlerts>& alerts);
Result<std::vector<Rule>> save_command(const shell::Window& caller,
    const std::shared_ptr<PriceAlerts>& alerts, const std::shared_ptr<market::Market>& market,
    const std::vector<Rule>& rules);

}
