#pragma once

// Delta patches ("TBKDP01"), the offer they are checked against, and the installer cache: what
// lets an update be rebuilt from the installer the user already has.

#include "base/json.h"
#include "base/result.h"
#include "http/http_client.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace update_delta {

// What the updater's check found: a newer release and how to fetch and check it.
struct Offer {
    std::string current_version; // the running program's version
    std::string version; // the offered version
    std::string download_url; // the full installer
    std::string signature; // base64 of the installer's minisign signature file
    base::json::Value raw_json; // the whole manifest document
    std::vector<http::Header> headers; // sent with every request of a transfer
    http::Proxy proxy;
    std::string public_key; // base64 of the minisign public-key file
    std::string ca_file; // trust store for the transfers; empty: the system's
};

// The installer signature check: the offer's signature over `bytes` with its public key, and a
// trusted comment that names the offered version.
// A stop requested meanwhile ends every long step below as a failure (or nothing) at once.
Result<void> verify_signature(const Offer& offer, std::string_view bytes, std::stop_token stop = {});

inline constexpr std::uint64_t kMaxInstallerSize = 1ull << 30;

std::string sha256_hex(std::string_view bytes);
// The same, hashed in parts; nothing once a stop is requested.
std::optional<std::string> sha256_hex(std::string_view bytes, std::stop_token stop);
std::string to_hex(std::string_view bytes);
// Exactly 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text);

// One entry of the manifest's "deltas": a patch from one installer to the next.
struct Delta {
    std::string algorithm;
    std::string fromVersion;
    std::string toVersion;
    std::string baseSha256;
    std::string targetSha256;
    std::uint64_t targetSize = 0;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Delta>("struct Delta", field("algorithm", &Delta::algorithm),
            field("fromVersion", &Delta::fromVersion), field("toVersion", &Delta::toVersion),
            field("baseSha256", &Delta::baseSha256), field("targetSha256", &Delta::targetSha256),
            field("targetSize", &Delta::targetSize), field("url", &Delta::url),
            field("sha256", &Delta::sha256), field("size", &Delta::size))
            .positional();
    }
};

inline constexpr std::string_view kDeltaAlgorithm = "tbk-cdc-gzip-v1";

// Rebuilds the target installer from `base` and `patch`, checks every integrity rule of the format,
// the target's digest and the offer's signature; the output or the first failure's text.
Result<std::string> apply(const Offer& offer, std::string_view base, std::string_view patch,
    const Delta& entry, std::stop_token stop = {});

// Installer cache ("bases" in the update download folder) -------------------------------------

// Three dot-separated parts of 1 to 8 ASCII digits.
bool is_plain_version(std::string_view text);

// A regular file (links refused) of 1 byte to 1 GiB whose SHA-256 is `expected_sha256`.
std::optional<std::string> read_verified(
    const std::filesystem::path& path, std::string_view expected_sha256, std::stop_token stop = {});

// The file's bytes when the offer's signature verifies over them.
std::optional<std::string> cached_installer(
    const Offer& offer, const std::filesystem::path& path, std::stop_token stop = {});

// Where this platform's updater facility puts the installer it runs: a private folder of the
// system temporary folder named by this prefix and six characters of mkdtemp, holding the file
// named by installer_copy_name.
inline constexpr std::string_view kInstallerFolderPrefix = "tollenbrook-update-";
std::string installer_copy_name(std::string_view version);

// The installer of `running_version` with that digest: from "bases", else from a folder an
// installer run left in the system temporary folder ("Tollenbrook-<v>-updater-…" holding
// "Tollenbrook-<v>-installer.msi", or this platform's facility folder).
std::optional<std::string> find_base(const std::filesystem::path& download_folder,
    std::string_view running_version, std::string_view expected_sha256, std::stop_token stop = {});

// Keeps a verified installer as "bases/<version>.msi" (atomically) and prunes versions that are
// neither offered nor running. Never fails; answers `bytes`.
std::string store_installer(
    const std::filesystem::path& download_folder, const Offer& offer, std::string bytes);

}
