// Every command the front-end may call, one row each: name, the windows it serves (and the answer
// to any other window), how it runs, the module that owns its body, the feature switch it asks,
// and the body with its parameters in declaration order.
//
// A row whose owner is not built yet is declared with `missing(...)` and `unbuilt(capability,
// params...)`: it decodes its arguments and checks its windows as the real body will, then answers
// "Not available in this build: <capability>". Building the owner replaces that row in place with
// `command(...)` (or `awaiting(...)`) and `body(owner::function, params...)`; there is no other table.
//
// Modes: Mode::sync runs inside the dispatcher; Mode::async as a task; Mode::pool as a task on the
// blocking pool; Mode::awaits as a task whose body awaits its subsystem's asynchronous work.

#include "commands/command_table.h"

#include "base/guarded.h"
#include "commands/app_commands.h"
#include "commands/folder_command.h"
#include "commands/open_external.h"
#include "commands/overlay_commands.h"
#include "commands/readiness.h"
#include "commands/settings_command.h"
#include "commands/tracking_commands.h"
#include "dashboard/dashboard.h"
#include "engine/engine.h"
#include "groups/commands.h"
#include "intelligence/intelligence.h"
#include "loot/commands.h"
#include "market/market.h"
#include "mobile/mobile.h"
#include "model/quests.h"
#include "model/settings.h"
#include "obs/obs.h"
#include "price_alerts/price_alerts.h"
#include "quest_logs/command.h"
#include "quest_media/command.h"
#include "scanner/commands.h"
#include "scanner_feedback/commands.h"
#include "scanner_review/access.h"
#include "scanner_review/commands.h"
#include "updates/commands.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace commands {

namespace {

    using Json = base::json::Value;
    using Text = std::string;
    using Unsigned = std::uint64_t;
    using EngineState = base::Guarded<engine::Engine>;

    constexpr unsigned kMainTactical = kMain | kTactical;

    constexpr std::string_view kScannerAccess = "Scanner access unavailable";
    constexpr std::string_view kNewScan = "Start a new scan.";
    using scanner_review::kReviewerRequired;
    using scanner_review::kReviewerUnavailable;
    using scanner_review::kUnlockReviewer;

    std::vector<Command> build()
    {
        const auto every = every_window();
        const auto main_only = only(kMain);
        const auto main_tactical = only(kMainTactical);
        return {
            // Command layer.
            command("get_snapshot", every, Mode::sync, "main", body(get_snapshot, state<EngineState>)),
            command("save_settings", main_tactical, Mode::sync, "main",
                body(save_settings, state<EngineState>, arg<model::Settings>("settings"),
                    arg<std::optional<std::vector<Text>>>("fields"),
                    arg<std::optional<model::QuestProgress>>("expectedQuests"))),
            command("set_running", main_tactical, Mode::sync, "main",
                body(set_running, state<EngineState>, arg<bool>("running"))),
            command("preview_overlay", main_tactical, Mode::sync, "main",
                body(preview_overlay, state<EngineState>)),
            command("set_test_mode", main_tactical, Mode::sync, "main",
                body(set_test_mode, state<EngineState>, arg<bool>("enabled"))),
            command("set_tactical_open", main_tactical, Mode::sync, "main",
                body(set_tactical_open, state<EngineState>, arg<bool>("opened"))),
            command("list_displays", main_tactical, Mode::sync, "main", body(list_displays)),
            command("finish_overlay_edit", only(kMain | kOverlay), Mode::sync, "main",
                body(finish_overlay_edit, state<EngineState>)),
            command("set_overlay_editing", main_tactical, Mode::pool, "main",
                body(set_overlay_editing, state<EngineState>)),
            command(
                "choose_folder", main_tactical, Mode::pool, "main", body(choose_folder, state<EngineState>)),
            command("open_external", only(kMainTactical | kScanner), Mode::sync, "main",
                body(open_external, arg<Text>("url"))),
            command("close_app", main_only, Mode::sync, "main", body(close_app, state<EngineState>)),
            command("frontend_ready", every, Mode::sync, "main",
                body(frontend_ready_command, state<ReadyState>, state<EngineState>,
                    arg<bool>("transparentRoot"), arg<model::Settings>("settings"))),
            command("frontend_diagnostic", every, Mode::sync, "main",
                body(frontend_diagnostic_command, arg<Text>("message"))),

            // Core state and client configuration, raid tracking, group session.
            command("get_client_config", every, Mode::sync, "client_config", body(client_config_command)),
            command("client_control_snapshot", only(kMainTactical | kScanner), Mode::sync, "client_control",
                body(client_control_command)),
            command("get_map", every, Mode::sync, "main", body(get_map, state<EngineState>, arg<Text>("id"))),
            command("group_request", main_tactical, Mode::pool, "groups",
                body(groups::group_request_command, state<groups::Groups>, arg<Text>("action"),
                    arg<Json>("payload"))),
            command("get_group_state", every, Mode::sync, "groups",
                body(groups::get_group_state_command, state<groups::Groups>)),

            // Item scanner; the card is the window "scanner".
            command("scanner_snapshot", only(kMain | kScanner, kScannerAccess), Mode::sync, "scanner",
                body(scanner::snapshot_command, state<scanner::Scanner>)),
            command("scanner_tag_snapshot", only(kMain | kScanner | kScannerTags, kScannerAccess), Mode::sync,
                "scanner", body(scanner::tag_snapshot_command, state<scanner::Scanner>)),
            command("scanner_clear_history", only(kMain | kScanner, kScannerAccess), Mode::sync, "scanner",
                body(scanner::clear_history_command, state<scanner::Scanner>)),
            command("scanner_configure", only(kMain, "Open scanner settings in the app."), Mode::sync,
                "scanner",
                body(scanner::configure_command, state<scanner::Scanner>, state<EngineState>,
                    arg<scanner::Config>("config"))),
            command("scanner_dismiss", only(kMain | kScanner, kScannerAccess), Mode::sync, "scanner",
                body(scanner::dismiss_command, state<scanner::Scanner>)),
            command("scanner_submit", only(kScanner, kNewScan), Mode::sync, "scanner",
                body(scanner::submit_command, state<scanner::Scanner>, arg<Unsigned>("id"),
                    arg<std::array<double, 4>>("rect"))),
            command("scanner_activate", only(kScanner, kScannerAccess), Mode::sync, "scanner",
                body(scanner::activate_command, state<scanner::Scanner>, arg<Unsigned>("id"))),
            command("scanner_choose", only(kScanner, kScannerAccess), Mode::sync, "scanner",
                body(scanner::choose_command, state<scanner::Scanner>, arg<Unsigned>("id"),
                    arg<Unsigned>("index"))),
            command("scanner_search_started", only(kScanner, kNewScan), Mode::sync, "scanner",
                body(scanner::search_started_command, state<scanner::Scanner>, arg<Unsigned>("id"))),
            command("scanner_lookup", only(kScanner, "Choose an item from the list."), Mode::pool, "scanner",
                body(scanner::lookup_command, state<scanner::Scanner>, arg<Unsigned>("id"),
                    arg<Text>("item"))),
            command("scanner_pin", only(kScanner, kScannerAccess), Mode::async, "scanner",
                body(
                    scanner::pin_command, state<scanner::Scanner>, arg<Unsigned>("id"), arg<bool>("pinned"))),

            // Market, prices and alerts.
            command("market_snapshot", main_tactical, Mode::pool, "market",
                body(market::snapshot_command, state<market::Market>, arg<Text>("mode"))),
            command("market_refresh", main_tactical, Mode::pool, "market",
                body(market::refresh_command, state<market::Market>, arg<Text>("mode"))),
            command("price_alerts_list", main_tactical, Mode::sync, "price_alerts",
                body(price_alerts::list_command, state<price_alerts::PriceAlerts>)),
            command("price_alerts_save", main_tactical, Mode::pool, "price_alerts",
                body(price_alerts::save_command, state<price_alerts::PriceAlerts>, state<market::Market>,
                    arg<std::vector<price_alerts::Rule>>("rules")),
                Feature { "priceAlerts", true }),
            command("trader_alerts_list", main_only, Mode::sync, "intelligence",
                body(intelligence::trader_alerts_list, state<intelligence::Intelligence>)),
            command("trader_alerts_save", main_only, Mode::sync, "intelligence",
                body(intelligence::trader_alerts_save, state<intelligence::Intelligence>,
                    arg<std::vector<intelligence::Alert>>("rules"))),
            command("intelligence_snapshot", main_only, Mode::pool, "intelligence",
                body(intelligence::intelligence_snapshot, state<intelligence::Intelligence>,
                    arg<Text>("kind"), arg<Text>("mode"))),
            command(
                "dashboard_status", main_only, Mode::pool, "dashboard", body(dashboard::dashboard_status)),

            // Loot tracking.
            command("loot_snapshot", main_tactical, Mode::sync, "loot",
                body(loot::snapshot_command, state<loot::Loot>)),
            command("loot_cancel", main_tactical, Mode::sync, "loot",
                body(loot::cancel_command, state<loot::Loot>)),
            command("loot_discard", main_tactical, Mode::sync, "loot",
                body(loot::discard_command, state<loot::Loot>)),
            command("loot_delete", main_tactical, Mode::sync, "loot",
                body(loot::delete_command, state<loot::Loot>, arg<Text>("id"))),
            command("loot_commit", main_tactical, Mode::sync, "loot",
                body(loot::commit_command, state<loot::Loot>,
                    arg<std::vector<loot_recognition::LootItem>>("items"), arg<double>("expenses"))),
            command("loot_refresh_review", main_tactical, Mode::pool, "loot",
                body(loot::refresh_review_command, state<loot::Loot>)),
            command("loot_share", main_tactical, Mode::pool, "obs",
                body(obs::loot_share, state<obs::Obs>, state<loot::Loot>, arg<Json>("result"))),

            // Quests.
            command("retrieve_quests", main_tactical, Mode::pool, "quest_logs",
                body(quest_logs::retrieve_quests_command, arg<std::optional<bool>>("chooseFolder"))),
            command("quest_reference_media", main_tactical, Mode::pool, "quest_media",
                body(quest_media::quest_reference_media, arg<Text>("id"))),
            command("quest_reference_image", main_tactical, Mode::pool, "quest_media",
                body(quest_media::quest_reference_image, arg<Text>("url"))),

            // Companion views.
            command(
                "obs_snapshot", main_tactical, Mode::sync, "obs", body(obs::obs_snapshot, state<obs::Obs>)),
            command("obs_pair", main_tactical, Mode::pool, "obs",
                body(obs::obs_pair, state<obs::Obs>, arg<std::optional<bool>>("renew")),
                Feature { "obsOverlay" }),
            command("obs_configure", main_tactical, Mode::pool, "obs",
                body(obs::obs_configure, state<obs::Obs>, arg<Json>("options")), Feature { "obsOverlay" }),
            command("obs_preview", main_tactical, Mode::pool, "obs", body(obs::obs_preview, state<obs::Obs>),
                Feature { "obsOverlay" }),
            // The queueing asks the feature switch itself.
            command("obs_update", main_tactical, Mode::sync, "obs",
                body(obs::obs_update, state<obs::Obs>, state<loot::Loot>, arg<Json>("result"))),
            command("mobile_status", main_tactical, Mode::sync, "mobile",
                body(mobile::mobile_status, state<mobile::MobileService>)),
            // Only a start asks "mobileSharing" (the service does): a stop always goes through.
            awaiting("set_mobile_view", main_tactical, "mobile",
                body(mobile::set_mobile_view, state<EngineState>, state<mobile::MobileService>,
                    arg<bool>("enabled"))),
            command("set_mobile_navigation", main_tactical, Mode::sync, "mobile",
                body(mobile::set_mobile_navigation, state<mobile::MobileService>, arg<Json>("navigation"))),

            // Scan review and feedback.
            // The verdict on a result is the scanner's command; the upload goes through feedback.
            command("scanner_feedback_submit", only(kScanner, kScannerAccess), Mode::pool, "scanner",
                body(scanner::feedback_submit_command, state<scanner::Scanner>, arg<Unsigned>("id"),
                    arg<Text>("outcome"))),
            command("scanner_feedback_quota", only(kScanner, kScannerAccess), Mode::pool, "scanner_feedback",
                body(scanner_feedback::quota_command)),
            command("scanner_reviewer_connect", only(kMain, kReviewerUnavailable), Mode::pool,
                "scanner_review", body(scanner_review::reviewer_connect, arg<Text>("token"))),
            command("scanner_reviewer_status", only(kMain, kReviewerUnavailable), Mode::sync,
                "scanner_review", body(scanner_review::reviewer_status)),
            command("scanner_feedback_pending", for_reviewer(kMain, kReviewerRequired), Mode::pool,
                "scanner_feedback", body(scanner_feedback::pending_command)),
            command("scanner_feedback_fetch", for_reviewer(kMain, kReviewerRequired), Mode::pool,
                "scanner_feedback", body(scanner_feedback::fetch_command)),
            command("scanner_feedback_clear", for_reviewer(kMain, "Confirm server cleanup in Scan Review."),
                Mode::pool, "scanner_feedback",
                body(scanner_feedback::clear_command, arg<bool>("confirmed"))),
            command("scanner_review_list", for_reviewer(kMain, kUnlockReviewer), Mode::pool, "scanner_review",
                body(scanner_review::list_command, arg<Text>("outcome"), arg<Text>("query"),
                    arg<Unsigned>("offset"))),
            command("scanner_review_image", for_reviewer(kMain, kUnlockReviewer), Mode::pool,
                "scanner_review", body(scanner_review::image_command, arg<Text>("id"))),
            // The label's checks and its store work both run in its pool task.
            command("scanner_review_label", for_reviewer(kMain, kUnlockReviewer), Mode::pool,
                "scanner_review",
                body(scanner_review::label_command, arg<Text>("id"),
                    arg<scanner_review::Annotation>("annotation"))),
            command("scanner_review_recording", for_reviewer(kMain, kUnlockReviewer), Mode::pool,
                "scanner_review", body(scanner_review::recording_command, arg<bool>("enabled"))),
            command("scanner_review_delete", for_reviewer(kMain, kUnlockReviewer), Mode::pool,
                "scanner_review", body(scanner_review::delete_command, arg<Text>("id"))),
            command("scanner_review_clear", for_reviewer(kMain, kUnlockReviewer), Mode::pool,
                "scanner_review", body(scanner_review::clear_command, arg<bool>("confirmed"))),
            command("scanner_review_folder", for_reviewer(kMain, kUnlockReviewer), Mode::sync,
                "scanner_review", body(scanner_review::folder_command)),

            // Updates.
            awaiting("updater_check", main_only, "updates", body(updates::check_command)),
            awaiting(
                "updater_install", main_only, "updates", body(updates::install_command, state<EngineState>)),
            awaiting("updater_cancel", main_only, "updates", body(updates::cancel_command)),
            command("updater_progress", others_answer_null(kMainTactical), Mode::sync, "updates",
                body(updates::progress_command)),
        };
    }

}

std::span<const Command> command_table()
{
    static const std::vector<Command> rows = build();
    return rows;
}

}
