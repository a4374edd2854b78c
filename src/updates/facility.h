#pragma once

// The updater facility: fetches the update manifest, compares its version with the running one,
// makes the offer, checks installer signatures and hands a verified installer over to be run.
//
// The manifest is one JSON object:
//
//   {"version": "0.10.130", "url": "https://…/Tollenbrook-0.10.130.msi", "signature": "<base64 of
//    the minisign signature file>", "integrity": {"size": …}, "deltas": [...], …}
//
// "version", "url" and "signature" are required; the other members are for the download steps and
// travel in the offer's raw manifest.

#include "base/json.h"
#include "base/result.h"
#include "update_delta/update_delta.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

using update_delta::Offer;

// How the installer is started, after the settings' "installMode" ("quiet" unless set).
struct InstallRun {
    // The program the installer starts again when it is done.
    std::filesystem::path relaunch;
    // Ends this process once the installer runs.
    std::function<void()> end_process;
};

class Updater {
public:
    // Nothing when the manifest's version is not newer than the running one.
    Result<std::optional<Offer>> check(std::stop_token stop = {}) const;

    // The offer's signature over `bytes` with the configured key, bound to the offered version. A
    // stop requested meanwhile ends the check of a large installer as a failure within one part.
    Result<void> verify(const Offer& offer, std::string_view bytes, std::stop_token stop = {}) const;

    // Verifies once more, writes the installer into a new private folder of the temporary folder
    // and starts it there (no shell) with "--install-mode <mode>" and "--relaunch <program>", then
    // ends the process. Returns only when something before the start failed.
    Result<void> install(const Offer& offer, std::string_view bytes, const InstallRun& run) const;

private:
    friend class UpdaterBuilder;
    std::string m_public_key;
    std::string m_endpoint;
    std::chrono::milliseconds m_timeout { 0 };
    std::string m_running_version;
    std::string m_install_mode;
    std::string m_ca_file;
};

// Removes the installer copies that earlier installs left in the temporary folder for versions
// older than `running_version`: the installer of the running version may still serve as a delta's
// base, older ones never do. Its own copy goes too when `running_base` (its file in the installer
// cache) is a regular file of the same size, which the base search tries first. Looks at no more
// than 20,000 entries; each removal is noted on stderr.
void prune_installer_copies(std::string_view running_version, const std::filesystem::path& running_base = {});

class UpdaterBuilder {
public:
    // From the application context's "updater" settings ("endpoints", "pubkey", "windows" with
    // "installMode") and the running version.
    UpdaterBuilder(const base::json::Value& settings, std::string running_version);

    UpdaterBuilder& pubkey(std::string key);
    // Exactly one absolute https URL.
    Result<void> endpoints(const std::vector<std::string>& urls);
    UpdaterBuilder& timeout(std::chrono::milliseconds limit);
    // The trust store of the requests; empty: the system's.
    UpdaterBuilder& ca_file(std::string path);
    Result<Updater> build() const;

private:
    Updater m_updater;
};

}
