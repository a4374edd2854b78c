#pragma once

// The updater: the update check against the updater facility, the state the updater commands share
// (`PendingUpdate`), the progress document with its throttle, and the install task that fetches and
// verifies the installer, saves what the user was doing and hands over to the installer.

#include "base/guarded.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "client_config/client_config.h"
#include "engine/engine.h"
#include "settings_store/steps.h"
#include "shell/app.h"
#include "shell/async_sync.h"
#include "update_delta/update_delta.h"
#include "update_download/update_download.h"
#include "updates/facility.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace updates {

using Json = base::json::Value;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kFailed = "update.failed";
inline constexpr std::string_view kCancelled = "update.cancelled";
inline constexpr std::string_view kDisabled = "update.disabled";
inline constexpr std::chrono::seconds kCheckGate { 60 };
inline constexpr std::chrono::seconds kCheckTimeout { 90 };
inline constexpr std::chrono::seconds INSTALL_CHECK_TIMEOUT { 40 };
inline constexpr std::chrono::seconds kCancelWait { 5 };
inline constexpr std::uint64_t kMaxExpectedSize = 1ull << 30;

// {"percent","received","stage","total"}; percent is null when total is absent or 0.
Json progress_document(std::string_view stage, std::uint64_t received, std::optional<std::uint64_t> total);

// The one-shot signal that stops a running install; firing answers false when the install no longer
// waits for it.
class CancelSignal {
public:
    explicit CancelSignal(std::shared_ptr<shell::Completion<bool>> decision)
        : m_decision(std::move(decision))
    {
    }
    bool fire() const { return m_decision->set(false); }

private:
    std::shared_ptr<shell::Completion<bool>> m_decision;
};

struct LastCheck {
    Clock::time_point at;
    // Whether that check failed: the gate then answers the failure, never "current".
    bool failed = false;
};

struct PendingUpdate {
    base::Guarded<std::optional<update_delta::Offer>> update;
    base::Guarded<Json> progress { progress_document("idle", 0, std::nullopt) };
    base::Guarded<std::optional<LastCheck>> last_check;
    shell::AsyncLock check_lock;
    shell::AsyncLock install_lock;
    std::mutex cancel_mutex;
    std::optional<CancelSignal> cancel_signal;
    std::atomic<bool> cancel_requested { false };
};

// The updater part of the built-in configuration. Test builds let TOLLENBROOK_TEST_UPDATE_ENDPOINT
// replace the endpoint.
client_config::UpdateConfig update_config();
// The trust store for update requests: the system's, or TOLLENBROOK_TEST_UPDATE_CA in test builds.
std::string update_ca_file();

// The check: {"status":"disabled"|"current"} or {"status":"ready","version":…}, or "update.failed"
// ("update.cancelled" when `stop` ended it).
boost::asio::awaitable<Result<Json>> check(shell::AppHandle app, bool force, std::stop_token stop = {});

// Stores the document and sends it to "main" as "updater-progress". Never fails.
void emit_progress(const shell::AppHandle& app, std::string_view stage, std::uint64_t received,
    std::optional<std::uint64_t> total);

// The byte progress of one install: "downloading" at most every 150 ms (and always once complete),
// every other stage at once.
class ProgressThrottle {
public:
    explicit ProgressThrottle(shell::AppHandle app);
    // `total` 0 means unknown.
    void report(std::string_view stage, std::uint64_t received, std::uint64_t total);

private:
    shell::AppHandle m_app;
    std::mutex m_mutex;
    Clock::time_point m_last;
};

// Where the install takes what it needs besides the offer.
struct InstallInputs {
    shell::AppHandle app;
    engine::Shared engine;
    settings_store::Place settings;
    // The program the installer starts again.
    std::filesystem::path relaunch;
};

// Expected size of the full installer: the manifest's "integrity"."size" when it is an unsigned
// integer from 1 to 1 GiB.
std::optional<std::uint64_t> expected_size(const Json& manifest);
// The checkpoint folder name of the full installer: SHA-256 of version, URL, signature and size.
std::string checkpoint_name(const update_delta::Offer& offer, std::optional<std::uint64_t> size);

// Removes what installs of other offers left in the update download folder: checkpoint folders of
// the full installer ("<sha256>") and of delta patches ("delta-<sha256>") that `offer` does not
// use. Everything else stays ("bases" above all).
void prune_other_offers(const std::filesystem::path& downloads, const update_delta::Offer& offer);

// The file in the update download folder that names the version of the offer whose checkpoint
// folders it holds (the last offer an install took; `prune_other_offers` removes the others).
inline constexpr std::string_view kCheckpointOfferFile = base::kept::update_checkpoint_offer.name();

// At program start, removes what earlier runs of the updater left that no later step can use:
// checkpoint folders of an offer not newer than `running_version` (no check offers it again);
// in "bases" the installers of older versions and temporaries of an interrupted write; in the
// temporary folder the facility's installer copies of older versions, and that of the running
// version when "bases" holds it (`prune_installer_copies`). Listings are bounded; each removal is
// noted on stderr. Never fails.
void tidy_downloads(const std::filesystem::path& downloads, std::string_view running_version);

// The install task: null, or its error text. Checks `stop` between its steps and ends with
// "update.cancelled" once it is requested, until the point of no return.
boost::asio::awaitable<Result<void>> install(InstallInputs inputs, std::stop_token stop);

// The bodies of the updater commands (the calling window is checked by the command table).
boost::asio::awaitable<Result<Json>> updater_check(shell::AppHandle app);
boost::asio::awaitable<Result<void>> updater_install(InstallInputs inputs);
boost::asio::awaitable<Result<bool>> updater_cancel(shell::AppHandle app);
Json updater_progress(const shell::AppHandle& app);

}
