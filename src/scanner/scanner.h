#pragma once

// The item scanner's managed state and its operations: the current card, the saved cards and the
// price labels (scanner/state.h), the per-pass tick of the runtime thread, scan start and area
// selection, recognition, price tags and the price refresh, and the card window's placement.
//
// Lock order: the Engine lock is taken and released before the scanner's; no window operation,
// event, settings lock or outside call (engine, market, review) runs while the scanner lock is
// held.

#include "base/guarded.h"
#include "engine/engine.h"
#include "engine/settings_commit.h"
#include "market/market.h"
#include "scanner/config.h"
#include "scanner/frame.h"
#include "scanner/review.h"
#include "scanner/state.h"
#include "scanner_input/scanner_input.h"
#include "scanner_worker/scanner_worker.h"
#include "shell/app.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace scanner {

inline constexpr std::string_view kSelectLargerArea = "Select a larger item area.";
inline constexpr std::string_view kCouldNotStart = "Item scanning could not start. Restart the app.";
inline constexpr std::string_view kNoReliableMatch
    = "No reliable match. Select the full item icon or its name and scan again.";
inline constexpr std::string_view kCaptureBusy = "Another scan capture was still in progress.";
// The recognition engine named in every scan trace.
inline constexpr std::string_view kEngineName = "tollenbrook-icon-matcher";
inline constexpr std::string_view kEngineRevision = "98f562f38b4a9c9d330ef700971d6adf5183595d";

// What the scanner reaches outside itself. The program uses the defaults; tests and benchmarks
// replace single members.
struct Services {
    platform::Desktop* desktop = nullptr; // the session's desktop when null
    const platform::KeyState* keys = nullptr; // the desktop's key state when null
    std::function<bool(std::string_view feature)> feature_enabled;
    std::function<std::vector<scanner_input::Event>()> events;
    std::function<Result<void>()> start_input;
    std::function<Result<Frame>(const shell::AppHandle&, std::string method, std::optional<platform::Point>)>
        capture;
    std::function<Result<scanner_worker::Reply>(std::span<const std::uint8_t>, std::size_t, std::size_t,
        std::array<std::size_t, 2>, std::string_view, std::uint32_t, bool, bool,
        const scanner_worker::Wanted&)>
        scan;
    // The market's quotes; none without a registered Market.
    std::function<market::QuoteSet(
        const shell::AppHandle&, std::string_view mode, const std::vector<std::string>&)>
        quotes;
    std::function<MonoClock::time_point()> now;
    // The pause before the capture, for the game's hover highlight.
    std::chrono::milliseconds capture_delay { 50 };
    // How long a card may stay "analyzing" before it gives up on the engine's answer.
    std::chrono::milliseconds analyzing_life { std::chrono::seconds(90) };

    // Every member not set takes the program's default.
    static Services defaults(Services given);
};

class Scanner {
public:
    // The start-up load: reads and migrates "item-scanner-v1.json" under the Engine lock (taken
    // over when poisoned) and, when the record is enabled, warms up recognition and starts the
    // input hooks; their failure becomes the card's error.
    static Scanner create(const shell::AppHandle& app, const engine::Shared& engine, Services services = {});

    Scanner(std::filesystem::path file, Config config, std::optional<std::string> error,
        Services services = {}, std::string mode = {}, std::string language = {});

    const std::filesystem::path& file() const { return m_file; }
    // A copy of the configuration in force (a poisoned lock is taken over).
    Config config() const;
    std::optional<std::string> error() const;

    // The card state.
    View snapshot() const;
    void emit(const shell::AppHandle& app) const;
    TagView tag_snapshot() const;
    void emit_tags(const shell::AppHandle& app) const;
    // Cuts the price-tag window to the tags of the current tag view where nothing composites the
    // screen, so that the game shows between them; answers that view.
    TagView cut_tags_window(const shell::AppHandle& app) const;
    void close_card(const shell::AppHandle& app) const;
    void dismiss(const shell::AppHandle& app) const { close_card(app); }
    // Closes the saved card filed under a pinned card window's label, if any.
    void close_saved(const shell::AppHandle& app, std::string_view label) const;
    Result<View> window_view(std::string_view label) const;
    bool is_current(std::uint64_t id) const;
    bool has_active_results() const;

    // The runtime thread's per-pass step.
    void tick(const shell::AppHandle& app) const;

    // Scan start and area selection.
    Result<void> begin(
        const shell::AppHandle& app, const scanner_input::Event& source, std::string method) const;
    bool prepare_scan(const shell::AppHandle& app, std::uint64_t revision) const;
    Result<void> submit(const shell::AppHandle& app, std::uint64_t id, std::array<double, 4> area) const;
    Result<void> open_search(const shell::AppHandle& app) const;

    // Records a recognised or chosen item on the current card of scan `id`.
    void annotate(const shell::AppHandle& app, std::uint64_t id, Candidate item, bool confirmed) const;

    // Sizes and places the card window beside the item.
    void place(const shell::AppHandle& app) const;

    // The refresh on one "market-prices" payload.
    void refresh_prices(const shell::AppHandle& app, const std::string& payload_json) const;

    // The commands' bodies that work on the state (scanner/commands.h answers the front-end).
    Result<View> save(const shell::AppHandle& app, const engine::Shared& engine, Config config) const;
    Result<void> activate(const shell::AppHandle& app, std::uint64_t id) const;
    Result<void> choose(const shell::AppHandle& app, std::uint64_t id, std::uint64_t index) const;
    Result<Candidate> lookup(const shell::AppHandle& app, std::uint64_t id, const std::string& item) const;
    Result<void> pin(const shell::AppHandle& app, std::uint64_t id, bool pinned) const;
    Result<void> search_started(const shell::AppHandle& app, std::uint64_t id) const;
    Result<View> clear_history(const shell::AppHandle& app) const;
    Result<base::json::Value> feedback_submit(
        const shell::AppHandle& app, std::uint64_t id, const std::string& outcome) const;

    // The locked state, for the operations above and for tests.
    base::Guarded<Inner>& inner() const { return *m_inner; }
    std::atomic<bool>& probe_busy() const { return *m_probe_busy; }
    const Services& services() const { return *m_services; }

private:
    void recognition(const shell::AppHandle& app, std::uint64_t id, Frame frame) const;
    // The steps of one tick.
    struct Pass;
    bool tick_disabled(const shell::AppHandle& app, const Config& config) const;
    void tick_tags(const shell::AppHandle& app, bool focus_visible) const;
    void dispatch(const shell::AppHandle& app, std::vector<scanner_input::Event> events, bool escape) const;
    void start_capture(
        const shell::AppHandle& app, const scanner_input::Event& event, std::string method) const;

    std::filesystem::path m_file;
    std::shared_ptr<base::Guarded<Inner>> m_inner;
    std::shared_ptr<std::atomic<bool>> m_probe_busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const Services> m_services;
};

// Prepares recognition without starting the scan engine: resolves the engine's folders (a failure
// only shows when a scan needs the engine) and opens the review store on a thread of its own.
void warm_recognition(const shell::AppHandle& app);

// Registers the scanner's check of a settings edit: while the scanner is enabled, the candidate must
// leave its shortcuts free (Config::validate). The configuration is copied before the Engine lock is
// taken, so the scanner's lock is never held inside it.
void register_settings_check(engine::SettingsRoad& road, std::weak_ptr<const Scanner> scanner);

// Registers the scanner's "market-prices" listener, once at start-up. The listener holds the
// application; a caller that ends the application before the process ends removes it first.
shell::ListenerId subscribe_prices(const shell::AppHandle& app);

// Pure parts, for the tables of the tests.
bool inspection_event(const Config& config, const scanner_input::Event& event,
    const platform::KeyState& keys = platform::system_key_state());
// The crop square around the pointer as fractions of the frame.
std::array<double, 4> pointer_area(std::size_t width, std::size_t height, std::array<std::size_t, 2> cursor);

}
