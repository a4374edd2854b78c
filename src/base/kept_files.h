#pragma once

// Every file and folder the program reads or writes, one row each: where it lives, the code that
// reads and writes it, the most it is read to, what it holds and what one bad entry in it costs.
// A site that reads or writes a file takes the file's name and cap from its row
// (`base::kept::price_alerts.name()`, `.cap`), so a file cannot be added without one;
// `SourceChecks.kept_files` fails on a read or write outside `base` that names no row, and on a row
// the README's list of folders does not name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace base::kept {

// The folder a row's path is relative to.
enum class Root {
    config, // $XDG_CONFIG_HOME/local.tollenbrook.desktop
    data, // $XDG_DATA_HOME/local.tollenbrook.desktop
    data_home, // $XDG_DATA_HOME itself
    runtime, // $XDG_RUNTIME_DIR
    temporary, // the system's temporary folder
    screenshots, // the game's screenshot folder the program is pointed at
    game_logs, // the game's log folder the program is pointed at (read only)
    steam, // the Steam installation the program finds the game's folders through (read only)
    program, // the program's own folder (read only)
};

enum class Kind {
    json_document,
    json_lines,
    image,
    text,
    key, // a secret of fixed size
    protected_record, // encrypted under the protected-file key
    binary,
    folder,
};

// What one entry the program does not understand costs.
enum class BadEntry {
    entry_dropped, // that entry alone is dropped, the rest is kept
    file_set_aside, // the whole file is moved aside and the program starts from empty
    file_replaced, // the file is rebuilt from its source (a cache, a copy of a built-in file)
    line_dropped, // a log: a line that cannot be read is passed over, nothing reads it back
    not_read, // the program writes it and never reads it back
};

struct File {
    Root root;
    // Relative to the root; "<…>" stands for a part the program chooses (an id, a digest).
    std::string_view path;
    Kind kind;
    // The most bytes it is read to (for a folder: what one file in it is read to); 0: never read.
    std::uint64_t cap;
    BadEntry bad;
    // Beside it while it is written, or left by a write that was cut short; empty: none.
    std::string_view temporaries;
    // The source files that read and write it, from `src/`.
    std::string_view reader;
    std::string_view writer;

    // The last part of the path: the file's own name.
    constexpr std::string_view name() const
    {
        auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    }
    // The extension of its first temporary, for `write_file_atomically` ("tmp", "next").
    constexpr std::string_view temporary_extension() const
    {
        auto first = temporaries.substr(0, temporaries.find(' '));
        auto dot = first.rfind('.');
        return dot == std::string_view::npos ? std::string_view("next") : first.substr(dot + 1);
    }
    std::filesystem::path in(const std::filesystem::path& root_folder) const
    {
        return root_folder / std::filesystem::path(path);
    }
};

inline constexpr std::uint64_t kMiB = 1024 * 1024;
// The cap of a file still read whole, however large it is.
inline constexpr std::uint64_t kUnbounded = UINT64_MAX;

// --- $XDG_CONFIG_HOME/local.tollenbrook.desktop

inline constexpr File settings { Root::config, "settings.json", Kind::json_document, 16 * kMiB,
    BadEntry::entry_dropped, "settings.next.json", "settings_store/steps.h settings_store/file_system.cpp",
    "settings_store/steps.h settings_store/file_system.cpp" };
inline constexpr File settings_backup { Root::config, "settings.backup.json", Kind::json_document, 16 * kMiB,
    BadEntry::entry_dropped, "settings.backup.next.json",
    "settings_store/steps.h settings_store/file_system.cpp",
    "settings_store/steps.h settings_store/file_system.cpp" };
inline constexpr File group_session { Root::config, "group-session.bin", Kind::protected_record, 16 * kMiB,
    BadEntry::file_set_aside, "group-session.next", "groups/start.cpp",
    "groups/start.cpp groups/worker.cpp" };
inline constexpr File group_trust { Root::config, "group-trust.bin", Kind::protected_record, 16 * kMiB,
    BadEntry::file_replaced, "group-trust.next", "group_transport/connection.cpp",
    "group_transport/connection.cpp" };
inline constexpr File installation_id { Root::config, "installation-id.txt", Kind::text, 16 * kMiB,
    BadEntry::file_replaced, "installation-id.next", "groups/worker.cpp", "groups/worker.cpp" };
inline constexpr File update_resume { Root::config, "update-resume.bin", Kind::protected_record, 16 * kMiB,
    BadEntry::file_set_aside, "update-resume.next", "main/setup.cpp", "updates/updates.cpp" };
inline constexpr File obs_channel { Root::config, "obs-channel.bin", Kind::protected_record, 16 * kMiB,
    BadEntry::file_set_aside, "obs-channel.next", "obs/channel.cpp", "obs/channel.cpp" };
inline constexpr File price_alerts { Root::config, "price-alerts-v1.json", Kind::json_document, 262'144,
    BadEntry::file_set_aside, "price-alerts-v1.next", "price_alerts/rules.cpp", "price_alerts/rules.cpp" };
inline constexpr File trader_alarms { Root::config, "trader-alerts-v1.json", Kind::json_document, 200'000,
    BadEntry::file_set_aside, "trader-alerts-v1.tmp", "intelligence/alarms.cpp", "intelligence/alarms.cpp" };
inline constexpr File market_prices { Root::config, "prices-v1/<mode>.json", Kind::json_document, 24 * kMiB,
    BadEntry::file_replaced, "prices-v1/<mode>.next", "market/cache.cpp", "market/cache.cpp" };
inline constexpr File market_manual_refresh { Root::config, "prices-v1/manual-refresh.json",
    Kind::json_document, 65'536, BadEntry::file_replaced, "prices-v1/manual-refresh.next", "market/cache.cpp",
    "market/cache.cpp" };
inline constexpr File loot_history { Root::config, "raid-loot-v1/history.json", Kind::json_document,
    8'000'000, BadEntry::file_set_aside, "raid-loot-v1/history.next", "loot/state.cpp", "loot/state.cpp" };
inline constexpr File loot_pending { Root::config, "raid-loot-v1/pending-review.json", Kind::json_document,
    8'000'000, BadEntry::file_set_aside, "raid-loot-v1/pending-review.next", "loot/state.cpp",
    "loot/state.cpp" };
inline constexpr File scanner_config { Root::config, "item-scanner-v1.json", Kind::json_document, 10'000,
    BadEntry::file_replaced, "item-scanner-v1.next item-scanner-v1.migration", "scanner/config.cpp",
    "scanner/commands.cpp scanner/config.cpp" };
inline constexpr File scan_traces { Root::config, "scanner-last.json", Kind::json_document, 0,
    BadEntry::not_read, "scanner-last*.<pid>-<n>.next", "", "scanner/trace.cpp" };
inline constexpr File scan_feedback_key { Root::config, "scanner-feedback-client.key", Kind::key, 65,
    BadEntry::file_replaced, "scanner-feedback-client.next-<uuid>", "scanner_feedback/service.cpp",
    "scanner_feedback/service.cpp" };
inline constexpr File client_control { Root::config, "client-control.json", Kind::json_document, 65'536,
    BadEntry::file_replaced, "client-control.next", "client_control/policy.cpp",
    "client_control/policy.cpp" };
// A folder no longer than a path (4,096 bytes), every byte of it escaped, and its key.
inline constexpr File quest_log_folder { Root::config, "quest-log-folder.json", Kind::json_document,
    6 * 4096 + 64, BadEntry::file_replaced, "quest-log-folder.next", "quest_logs/discovery.cpp",
    "quest_logs/discovery.cpp" };

// --- $XDG_DATA_HOME/local.tollenbrook.desktop

inline constexpr File protected_key { Root::data, "protected-files.key", Kind::key, 33,
    BadEntry::file_replaced, "protected-files.key.<hex>.tmp", "platform/protected_file.cpp",
    "platform/protected_file.cpp" };
inline constexpr File notification_log { Root::data, "notifications.log", Kind::text, 0, BadEntry::not_read,
    "", "", "notifications/notification_log.cpp" };
inline constexpr File notification_icon { Root::data, "notification-icon.png", Kind::image, kUnbounded,
    BadEntry::file_replaced, "notification-icon.next", "notifications/identity.cpp",
    "notifications/identity.cpp" };
inline constexpr File raid_reader_log { Root::data, "logs/diagnostics/raid-reader.jsonl", Kind::json_lines, 0,
    BadEntry::not_read, "", "", "raid_reader/diagnostics_log.cpp" };
inline constexpr File raid_reader_previous_log { Root::data, "logs/diagnostics/raid-reader.previous.jsonl",
    Kind::json_lines, 0, BadEntry::not_read, "", "", "raid_reader/diagnostics_log.cpp" };
inline constexpr File update_diagnostics { Root::data, "diagnostics/<update-failure>.json",
    Kind::json_document, 0, BadEntry::not_read, "diagnostics/<update-failure>.next", "",
    "updates/updates.cpp" };
inline constexpr File screenshot_arrivals { Root::data, "screenshot-arrivals.json", Kind::json_document,
    256 * 1024, BadEntry::entry_dropped, "screenshot-arrivals.next", "runtime/arrivals.cpp",
    "runtime/arrivals.cpp" };
inline constexpr File update_downloads { Root::data, "update-downloads", Kind::folder, 1ull << 30,
    BadEntry::file_replaced, "", "updates/updates.cpp", "update_download/fetch.cpp" };
inline constexpr File update_chunks { Root::data, "update-downloads/<digest>/<n>.part", Kind::binary,
    1ull << 30, BadEntry::file_replaced, "update-downloads/<digest>/<n>.<uuid>.next",
    "update_download/ranged.cpp", "update_download/chunk.cpp" };
inline constexpr File update_checkpoint_offer { Root::data, "update-downloads/checkpoint-offer.txt",
    Kind::text, 64, BadEntry::file_replaced, "update-downloads/checkpoint-offer.next", "updates/updates.cpp",
    "updates/updates.cpp" };
// One log of every transfer's rounds, beside the checkpoint folders.
inline constexpr File update_transfer_log { Root::data, "update-downloads/transfer-events.jsonl",
    Kind::json_lines, 0, BadEntry::not_read, "", "", "update_download/client.cpp" };
inline constexpr File update_installers { Root::data, "update-downloads/bases/<version>.msi", Kind::binary,
    1ull << 30, BadEntry::file_replaced, "update-downloads/bases/<uuid>.next", "update_delta/cache.cpp",
    "update_delta/cache.cpp" };
// Each file is read to one byte past the built-in file it must equal.
inline constexpr File ocr_runtime { Root::data, "ocr-runtime/<digest>", Kind::folder, 64 * kMiB,
    BadEntry::file_replaced, "ocr-runtime/<digest>/*.<uuid>.tmp", "gpu_ocr/runtime.cpp",
    "gpu_ocr/runtime.cpp" };
inline constexpr File quest_reference { Root::data, "quest-reference/<task>.json", Kind::json_document,
    16 * kMiB, BadEntry::file_replaced, "quest-reference/*.next", "quest_media/quest_media.cpp",
    "quest_media/quest_media.cpp" };
inline constexpr File scan_engine_cache { Root::data, "scanner-engine-98f562f", Kind::folder, 0,
    BadEntry::not_read, "", "", "scanner_worker/child.cpp" };
inline constexpr File web_view_data { Root::data, "cache", Kind::folder, 0, BadEntry::not_read, "", "",
    "shell_gtk/gtk_backend.cpp" };

inline constexpr File legacy_review_records { Root::config, "scanner-review/v1/records/<id>.json",
    Kind::json_document, 131'072, BadEntry::entry_dropped, "", "scanner_review/store.cpp", "" };

// --- $XDG_DATA_HOME itself

inline constexpr File desktop_entry { Root::data_home, "applications/local.tollenbrook.desktop.desktop",
    Kind::text, kUnbounded, BadEntry::file_replaced, "applications/local.tollenbrook.desktop.next",
    "notifications/identity.cpp", "notifications/identity.cpp" };
inline constexpr File review_records { Root::data_home, "tollenbrook/scanner-review/v1/records/<id>.json",
    Kind::json_document, 131'072, BadEntry::entry_dropped,
    "tollenbrook/scanner-review/v1/records/<id>.next-<uuid>", "scanner_review/store.cpp",
    "scanner_review/store.cpp" };
inline constexpr File review_images { Root::data_home, "tollenbrook/scanner-review/v1/images/<id>.png",
    Kind::image, 32 * kMiB, BadEntry::entry_dropped, "tollenbrook/scanner-review/v1/images/<id>.next-<uuid>",
    "scanner_review/commands.cpp scanner_feedback/fetch.cpp",
    "scanner_review/store.cpp scanner_feedback/fetch.cpp" };
inline constexpr File review_settings { Root::data_home, "tollenbrook/scanner-review/v1/settings.json",
    Kind::json_document, 16 * kMiB, BadEntry::file_replaced, "tollenbrook/scanner-review/v1/settings.next",
    "scanner_review/store.cpp", "scanner_review/store.cpp" };
inline constexpr File review_history { Root::data_home, "tollenbrook/scanner-review/v1/legacy-imported.json",
    Kind::json_document, 16 * kMiB, BadEntry::file_set_aside,
    "tollenbrook/scanner-review/v1/legacy-imported.next", "scanner_review/store.cpp",
    "scanner_review/store.cpp" };

// --- $XDG_RUNTIME_DIR

inline constexpr File single_instance { Root::runtime, "local.tollenbrook.desktop.lock", Kind::binary, 0,
    BadEntry::not_read, "", "", "shell/single_instance.cpp" };
inline constexpr File tray_icon { Root::runtime, "tollenbrook-tray-<random>/<icon>.png", Kind::image, 0,
    BadEntry::not_read, "", "", "shell_gtk/gtk_facilities.cpp" };

// --- the system's temporary folder

// Read back as the base of a delta, and listed by the start to remove older versions' copies.
inline constexpr File installer_copy { Root::temporary, "tollenbrook-update-<random>/<installer>",
    Kind::binary, 1ull << 30, BadEntry::file_replaced, "", "update_delta/cache.cpp updates/facility.cpp",
    "updates/facility.cpp" };
// The self-test's group session, trust stores and installation id, in a folder of its own made for
// one process and removed, with what is in it, when the process ends (groups::self_test_file).
inline constexpr File group_self_test { Root::temporary, "tollenbrook-group-check-<random>/<file>",
    Kind::protected_record, 16 * kMiB, BadEntry::file_replaced, "", "groups/start.cpp", "groups/start.cpp" };

// --- the folders the program is pointed at

inline constexpr File screenshots { Root::screenshots, "<screenshot>.png", Kind::image, 24'000'000,
    BadEntry::entry_dropped, "", "runtime/screenshots.cpp loot/state.cpp loot/watcher.cpp",
    "runtime/screenshots.cpp" };
inline constexpr File game_logs { Root::game_logs, "<session>/<log>.log", Kind::text, 33'554'432,
    BadEntry::line_dropped, "", "quest_logs/listing.cpp", "" };
inline constexpr File steam_libraries { Root::steam, "steamapps/libraryfolders.vdf", Kind::text, 1'048'576,
    BadEntry::not_read, "", "quest_logs/discovery.cpp", "" };
inline constexpr File ui_packs { Root::program, "<pack>.tbpak", Kind::binary, 134'217'728, BadEntry::not_read,
    "", "ui_bundle/ui_bundle.cpp", "" };

// Every row, for the code that walks them (the start's tidy, the tests).
inline constexpr const File* kAll[] = { &settings, &settings_backup, &group_session, &group_trust,
    &installation_id, &update_resume, &obs_channel, &price_alerts, &trader_alarms, &market_prices,
    &market_manual_refresh, &loot_history, &loot_pending, &scanner_config, &scan_traces, &scan_feedback_key,
    &client_control, &quest_log_folder, &protected_key, &notification_log, &notification_icon,
    &raid_reader_log, &raid_reader_previous_log, &update_diagnostics, &screenshot_arrivals, &update_downloads,
    &update_chunks, &update_checkpoint_offer, &update_transfer_log, &update_installers, &ocr_runtime,
    &quest_reference, &scan_engine_cache, &web_view_data, &desktop_entry, &review_records, &review_images,
    &review_settings, &review_history, &legacy_review_records, &single_instance, &tray_icon, &installer_copy,
    &group_self_test, &screenshots, &game_logs, &steam_libraries, &ui_packs };

inline std::span<const File* const> all() { return kAll; }

// The folders of the roots the program owns, each when it is known.
struct Roots {
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> data;
    std::optional<std::filesystem::path> data_home;
};

// Whether `name` is one `pattern` (the last part of a row's path or temporary) stands for: "<…>"
// stands for one or more characters other than a dot, "*" for any characters.
bool matches(std::string_view pattern, std::string_view name);

// Removes every temporary a row names that an interrupted write left behind, with one line on the
// standard error per folder. Only for the start, before anything of this run writes.
void tidy_temporaries(const Roots& roots);

}
