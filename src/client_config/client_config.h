#pragma once

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace client_config {

// The updater's part of the deployment description.
struct UpdateConfig {
    bool enabled = false;
    // HTTPS address of the update manifest.
    std::string endpoint;
    // Base64 of a two-line minisign public-key file; update and UI pack signatures are checked with it.
    std::string publicKey;
    std::uint64_t checkIntervalMinutes = 1;

    bool operator==(const UpdateConfig&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<UpdateConfig>("struct UpdateConfig",
            field("enabled", &UpdateConfig::enabled).or_default(),
            field("endpoint", &UpdateConfig::endpoint).or_default(),
            field("publicKey", &UpdateConfig::publicKey).or_default(),
            field("checkIntervalMinutes", &UpdateConfig::checkIntervalMinutes).or_default());
    }
};

// The group service's move to its production address: a session stored for the former address is
// carried over when the program talks to the production address with the production certificate.
struct GroupServerMigration {
    std::string formerUrl;
    std::string productionUrl;
    std::string productionFingerprint;

    bool operator==(const GroupServerMigration&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        using M = GroupServerMigration;
        return base::json::record<M>("struct GroupServerMigration",
            field("formerUrl", &M::formerUrl).or_default(),
            field("productionUrl", &M::productionUrl).or_default(),
            field("productionFingerprint", &M::productionFingerprint).or_default());
    }
};

// The deployment description compiled into the program. Every key is optional; a missing one leaves
// the member's initial value (`defaults` then stays null).
struct ClientConfig {
    // "production" verifies the UI packs at start; "dev" switches the updater off.
    std::string channel;
    // "host:port", not yet normalised; see group_server_address.
    std::string groupServerUrl;
    // SHA-256 of the group server's certificate, 64 lowercase hexadecimal digits.
    std::string groupServerFingerprint;
    GroupServerMigration groupServerMigration;
    // Default values of the settings document, kept as parsed.
    base::json::Value defaults;
    UpdateConfig updater;

    bool operator==(const ClientConfig&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<ClientConfig>("struct ClientConfig",
            field("channel", &ClientConfig::channel).or_default(),
            field("groupServerUrl", &ClientConfig::groupServerUrl).or_default(),
            field("groupServerFingerprint", &ClientConfig::groupServerFingerprint).or_default(),
            field("groupServerMigration", &ClientConfig::groupServerMigration).or_default(),
            field("defaults", &ClientConfig::defaults).or_default(),
            field("updater", &ClientConfig::updater).or_default());
    }
};

// The built-in configuration, parsed afresh into a value of the caller's own on every call, with the
// channel rule applied. Takes no lock and touches no file. A built-in text that does not parse is a
// broken build: the program stops with "valid client deployment configuration".
ClientConfig load();

// What load() does with a given text: the strict JSON reader (a key given twice fails, only white space
// may follow), then the channel rule: exactly "dev" forces `updater.enabled` off.
Result<ClientConfig> parse(std::string_view text);

// The configuration text compiled into this binary.
std::string_view builtin_text();

// The one check and normal form of a group server address, "host:port": trimmed, a host name of
// dotted labels or a bracketed IPv6 address, a port from 1 to 65535. The result has the host's ASCII
// letters in lower case and the port without sign or leading zeros; any rejection is
// "group.invalidServer".
std::expected<std::string, std::string> group_server_address(std::string_view address);

// The answer of the "get_client_config" command: {"group_server_url": the address exactly as built in,
// "updater_enabled": after the channel rule}. Never fails.
base::json::Value get_client_config();
base::json::Value get_client_config(const ClientConfig& config);

}
