#include "main/setup.h"

#include "base/clock.h"
#include "base/kept_files.h"
#include "base/overrides.h"
#include "base/result.h"
#include "client_control/transport.h"
#include "commands/app_commands.h"
#include "commands/open_external.h"
#include "engine/map_catalog.h"
#include "engine/resume.h"
#include "engine/settings_commit.h"
#include "engine/start.h"
#include "groups/start.h"
#include "intelligence/intelligence.h"
#include "loot/state.h"
#include "loot/watcher.h"
#include "main/handlers.h"
#include "market/market.h"
#include "mobile/mobile.h"
#include "notifications/app_notifications.h"
#include "notifications/identity.h"
#include "notifications/notifications.h"
#include "obs/obs.h"
#include "platform/desktop.h"
#include "platform/hotkey.h"
#include "platform/protected_file.h"
#include "platform/sound.h"
#include "platform_alsa/alsa_sound.h"
#include "platform_x11/x11_desktop.h"
#include "platform_x11/x11_input_hook.h"
#include "platform_x11/x11_window_capture.h"
#include "price_alerts/price_alerts.h"
#include "raid_reader/raid_reader.h"
#include "runtime/runtime.h"
#include "scanner/scanner.h"
#include "scanner_feedback/commands.h"
#include "scanner_feedback/feedback.h"
#include "scanner_review/commands.h"
#include "scanner_review/recorder.h"
#include "scanner_worker/scanner_worker.h"
#include "settings_store/settings_store.h"
#include "updates/updates.h"
#include "window_lifecycle/window_lifecycle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace main {

namespace {

    // A fault: the message goes to standard error and the process ends at once.
    [[noreturn]] void setup_fault(const std::string& message)
    {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
        std::_Exit(kFaultExit);
    }

    // Never fatal: the first failure ends this step of the setup and is logged.
    void register_notification_identity(const shell::AppHandle& app)
    {
        auto folder = app.app_local_data_dir();
        if (!folder) {
            notifications::log_notification(app, folder.error());
            return;
        }
        auto applications = notifications::applications_folder();
        if (!applications) {
            notifications::log_notification(app, applications.error());
            return;
        }
        auto executable = notifications::executable_path();
        if (!executable) {
            notifications::log_notification(app, executable.error());
            return;
        }
        notifications::NotificationIdentity identity { app.context().identifier,
            notifications::display_name(app), *folder, *applications, *executable };
        auto registered = notifications::register_identity(identity, notifications::session_notifications(),
            [app] { (void)app.run_on_main_thread([app] { show_main_window(app); }); });
        if (!registered)
            notifications::log_notification(app, registered.error());
    }

    // What the price alerts and trader alarms use to reach the player; the sound goes to the
    // sound device (in test builds optionally to a folder the test reads).
    price_alerts::Notifier alarm_notifier(const shell::AppHandle& app)
    {
        return price_alerts::Notifier::from_app(app, [app] { request_attention(app, true); });
    }

    // The settings' game mode for the background checks; "regular" while the Engine is poisoned.
    std::function<std::string()> game_mode_of(const engine::Shared& engine)
    {
        return [engine] {
            auto locked = engine->lock();
            return locked ? (*locked)->settings.gameMode : std::string("regular");
        };
    }

    // Test builds let a test run of the program leave the price checker out, so that only the
    // test's own requests reach the fake price services.
    bool price_checker_wanted()
    {
#ifdef TOLLENBROOK_TEST_HOOKS
        if (auto value = base::test_override(base::TestOverride::price_checker); value && *value == "off")
            return false;
#endif
        return true;
    }

    void install_sound_output()
    {
#ifdef TOLLENBROOK_TEST_HOOKS
        if (auto folder = base::test_override(base::TestOverride::sound_folder)) {
            platform::install_sound_sink(std::make_shared<platform::FolderSoundSink>(*folder));
            return;
        }
#endif
        platform::install_sound_sink(platform_alsa::open_sound_sink());
    }

    runtime::Surroundings runtime_surroundings(const shell::AppHandle& app,
        std::shared_ptr<groups::Groups> groups, std::shared_ptr<loot::Loot> loot,
        std::shared_ptr<scanner::Scanner> item_scanner)
    {
        runtime::Surroundings surroundings;
        surroundings.sink = std::make_shared<commands::AppEvents>(app);
        surroundings.loot.busy = [loot] { return loot::busy(*loot); };
        surroundings.loot.request_capture = [loot] { loot::request_capture(*loot); };
        surroundings.loot.cancel_pending = [loot] { (void)loot::cancel_pending(*loot); };
        if (groups)
            surroundings.team_rows = [groups] { return static_cast<unsigned>(groups->team_rows()); };
        surroundings.release_idle = [] { scanner_worker::release_idle(); };
        if (item_scanner) {
            surroundings.scanner_tick = [item_scanner, app] { item_scanner->tick(app); };
            surroundings.scanner_active = [item_scanner] { return item_scanner->has_active_results(); };
        }
        return surroundings;
    }

    // Client control: the cached document, the live stream and the poller.
    void start_client_control(const shell::AppHandle& app)
    {
        std::optional<std::filesystem::path> folder;
        if (auto resolved = app.app_data_dir())
            folder = *resolved;
        client_control::start(client_control_host(app), folder);
    }

}

client_control::Host client_control_host(const shell::AppHandle& app)
{
    client_control::Host host;
    // The document's text goes out as written, so its keys keep the table's order.
    host.emit = [app](std::string_view event, std::string_view payload) {
        (void)app.emit(std::string(event), shell::RawJson { std::string(payload) });
    };
    host.spawn = [app](std::function<void()> task) {
        app.async_runtime().spawn_blocking([task = std::move(task)](shell::CancelToken) { task(); });
    };
    host.stop_mobile_service = [app] { mobile::stop_sharing(app); };
    return host;
}

void register_stop_shortcut(const shell::AppHandle& app, const engine::Shared& shared)
{
    auto locked = [&] {
        auto engine = shared->lock();
        if (!engine)
            setup_fault("Engine lock poisoned");
        return std::move(*engine);
    };
    for (const char* candidate : { "Ctrl+Shift+F8", "Ctrl+Shift+F10" }) {
        {
            auto engine = locked();
            const auto& settings = engine->settings;
            if (platform::same_hotkey(candidate, settings.captureKey)
                || platform::same_hotkey(candidate, settings.pauseKey))
                continue;
        }
        if (!app.global_shortcuts().register_shortcut(candidate))
            continue;
        locked()->stop_shortcut = candidate;
        break;
    }
    auto engine = locked();
    if (engine->stop_shortcut.empty())
        engine->status = "status.noShortcut";
}

MainWindowSize main_window_size(double work_width, double work_height, double scale)
{
    double width = work_width / scale * 0.97;
    double height = work_height / scale * 0.97;
    MainWindowSize size;
    size.min_width = std::min(980.0, width);
    size.min_height = std::min(640.0, height);
    size.width = std::min(2132.0, width);
    size.height = std::min(1326.0, height);
    return size;
}

Result<void> setup(const shell::AppHandle& app, bool self_test)
{
    // What writes cut short by a kill left beside the program's files, before this run writes any.
    // The self-test keeps to its own files.
    if (!self_test) {
        base::kept::Roots roots;
        if (auto folder = app.app_data_dir())
            roots.config = *folder;
        if (auto folder = app.app_local_data_dir()) {
            roots.data = *folder;
            roots.data_home = folder->parent_path();
        }
        base::kept::tidy_temporaries(roots);
    }
    // The desktop back end: the X11 display when there is one, else the empty desktop.
    platform::install_system_desktop(platform_x11::open_session_desktop());
    // The scanner's input hooks and game-window capture on the same display.
    platform::session_input_hook() = [] { return platform_x11::open_input_hook(); };
    platform::session_window_capture() = [] { return platform_x11::open_window_capture(); };
    install_sound_output();

    // Notification identity and the activation server.
    register_notification_identity(app);

    // Settings: built-in defaults, then the backup, then the main file.
    // The store's place is the application's data folder; every later change of the settings
    // takes the same road.
    auto settings_road = std::make_shared<engine::SettingsRoad>();
    app.manage(settings_road);
    model::Settings settings = settings_store::load(settings_road->place());

    // The built-in map catalogue, parsed and checked.
    auto maps = engine::load_map_catalog();
    if (!maps)
        setup_fault(maps.error());

    // Settings against the catalogue, the game-window pass, the Engine, the update resume record
    // (not in self-test mode), engine::Shared; the group part of the resume record waits for the
    // group session's start.
    engine::StartInputs inputs;
    inputs.settings = std::move(settings);
    inputs.maps = std::move(*maps);
    inputs.desktop = &platform::system_desktop();
    inputs.version = app.version();
    inputs.self_test = self_test;
    inputs.now_ms = now_ms();
    if (auto folder = app.app_data_dir())
        inputs.resume.path = base::kept::update_resume.in(*folder);
    else
        inputs.resume.path = std::unexpected(folder.error());
    inputs.resume.read = [](const std::filesystem::path& path) {
        return platform::read_protected_file(path, engine::kResumeFileName);
    };
    auto started = engine::start_engine(std::move(inputs));
    app.manage(started.engine);

    // What earlier runs of the updater left that no later step can use, before any window can
    // start an install.
    if (auto local = app.app_local_data_dir())
        updates::tidy_downloads(base::kept::update_downloads.in(*local), app.version());

    // Client control: the cached document, the live stream, the poller.
    start_client_control(app);

    // PriceAlerts: the stored rules with their states; the market's fetches check them.
    auto alerts = TRY(price_alerts::PriceAlerts::create(app, alarm_notifier(app)));
    app.manage(alerts);
    price_alerts::register_market_check(app, alerts);
    // Market: the price caches of the data folder; no request is made here.
    auto market = market::Market::create(app);
    if (!market)
        return std::unexpected(market.error());
    app.manage(std::make_shared<market::Market>(*market));
    // The price-alert checker (not in self-test mode).
    if (!self_test && price_checker_wanted()) {
        std::thread(price_alerts::checker, alerts, *market, game_mode_of(started.engine)).detach();
    }
    // The trader alerts and Intelligence (the feeds' cache starts empty).
    auto intelligence = intelligence::Intelligence::create(app);
    if (!intelligence)
        return std::unexpected(intelligence.error());
    app.manage(*intelligence);
    // The trader poller, then the trader alarm thread (not in self-test mode).
    if (!self_test) {
        std::thread(intelligence::poll_traders, *intelligence, game_mode_of(started.engine)).detach();
        std::thread(intelligence::run_alarms, *intelligence, alarm_notifier(app)).detach();
    }
    // OBS: the pairing from "obs-channel.bin" (the bare name when there is no data folder), the
    // worker thread (also in self-test mode), Obs.
    auto app_data = app.app_data_dir();
    auto obs = obs::start(app_data ? std::optional(*app_data) : std::nullopt);
    if (!obs)
        setup_fault(obs.error());
    app.manage(*obs);
    // Loot: the history and the draft left on disk, the watcher thread, Loot. Each fresh result
    // goes to the stream overlay.
    auto loot_host = loot::Host::from_app(app);
    loot_host.publish_result
        = [obs = *obs](const loot_recognition::RaidLoot& result) { obs::publish_loot_result(*obs, result); };
    auto loot = loot::Loot::load(std::move(loot_host));
    if (!loot)
        setup_fault(loot.error());
    app.manage(*loot);
    // Group session: the server, the stored session, Groups and the group worker.
    auto groups = groups::start(app, started.engine, self_test, std::move(started.restore.group));
    // Stop shortcut (not in self-test mode); its presses reach the command layer's handler.
    if (!self_test)
        register_stop_shortcut(app, started.engine);
    // Scanner: its settings file, migrated and checked against the settings and the stop
    // shortcut; recognition warmed up and the input hooks started when it is enabled.
    // Scans are recorded for reviewers while reviewer access is unlocked, and the feedback
    // offers and uploads go over the review it records into.
    scanner::install_review(
        scanner_feedback::with_feedback(app, std::make_shared<scanner_review::Recorder>(app)));
    auto item_scanner = std::make_shared<scanner::Scanner>(scanner::Scanner::create(app, started.engine));
    app.manage(item_scanner);
    scanner::register_settings_check(*settings_road, item_scanner);
    // The scanner's listener for "market-prices", which reprices its cards and labels; reviewer
    // access asks the feedback service whether it accepts a key; the scan review's images
    // folder opens in the desktop's file manager.
    (void)scanner::subscribe_prices(app);
    scanner_feedback::install_reviewer_check();
    scanner_review::set_folder_opener(
        [](const std::filesystem::path& folder) { return commands::start_opener(folder.string()); });

    // Windows: "main" only (every window in self-test mode), "main" sized to its monitor.
    for (const auto& config : app.context().windows) {
        if (!self_test && config.label != "main")
            continue;
        TRY(app.create_window(config));
    }
    if (auto window = app.get_window("main")) {
        if (auto monitor = window->current_monitor(); monitor && *monitor) {
            auto size = main_window_size((*monitor)->work_area_size.width, (*monitor)->work_area_size.height,
                (*monitor)->scale_factor);
            (void)window->set_min_size(shell::LogicalSize { size.min_width, size.min_height });
            (void)window->set_size(shell::LogicalSize { size.width, size.height });
            (void)window->center();
        }
    }
    for (const char* label : { "overlay", "scanner-tags" }) {
        if (auto window = app.get_window(label)) {
            if (auto hardened = window_lifecycle::harden_overlay(*window); !hardened)
                return hardened;
        }
    }

    // Tray icon and menu, then the group notifier.
    if (!self_test) {
        if (auto built = tray(app); !built)
            return built;
        groups::start_notifier(app, groups, started.engine);
    }

    // The raid reader and, last, the runtime thread, which hands it the newest screenshots.
    auto surroundings = runtime_surroundings(app, groups, *loot, item_scanner);
    auto raid_reader_slot = raid_reader::start(app, started.engine, surroundings.sink);
    runtime::start(app, started.engine, std::move(raid_reader_slot), std::move(surroundings), self_test);
    return {};
}

}
