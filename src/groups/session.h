#pragma once

// The stored group session, "group-session.bin": the room this installation is in (or is joining)
// and the client token the server knows it by.

#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "model/settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace groups {

// A join or create the server has not accepted yet, re-sent as it was until it is.
struct PendingJoin {
    std::string action; // "join" or "create"
    base::json::Value payload; // the request body as sent, client token and seeds included

    bool operator==(const PendingJoin&) const = default;

    static Result<PendingJoin> deserialize(base::json::Input& in);

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<PendingJoin>("struct PendingJoin", field("action", &PendingJoin::action),
            field("payload", &PendingJoin::payload))
            .positional();
    }
};

struct Credentials {
    std::string url; // normalised "host:port"
    std::string token; // the client token, 64 lowercase hexadecimal digits
    std::string name; // trimmed display name
    std::optional<PendingJoin> pending;

    bool operator==(const Credentials&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Credentials>("struct Credentials", field("url", &Credentials::url),
            field("token", &Credentials::token), field("name", &Credentials::name),
            field("pending", &Credentials::pending))
            .positional();
    }
};

// The role the record is protected under, whatever the file is named.
inline constexpr std::string_view kSessionRole = base::kept::group_session.name();

// The compact JSON bytes of the record (keys url, token, name, pending), or "group.saveSession".
Result<std::string> write_session(const Credentials& session);

// A record from its bytes: an object or the positional array form, only white space after it.
Result<Credentials> read_session(std::string_view bytes);

// Two new version-4 UUIDs as 32 lowercase hexadecimal digits each: 64 characters.
std::string make_client_token();

// A new version-4 UUID, hyphenated, lower case.
std::string make_uuid();

// The UUID in any standard text form (hyphenated or not, braces, "urn:uuid:", any case), as
// hyphenated lower case.
std::optional<std::string> normalise_uuid(std::string_view text);

// The user's pins without quest pins.
std::vector<model::UserPin> own_pins(const std::vector<model::UserPin>& pins);

// The selected pin's id when it is no quest pin and names one of the user's pins.
std::optional<std::string> selected_pin(
    const std::optional<std::string>& selected, const std::vector<model::UserPin>& pins);

base::json::Value pin_target(const std::string& id, const model::Settings& settings);
base::json::Value location_target(const std::string& id, const model::Settings& settings);
base::json::Value exit_target(const std::string& id, const model::Settings& settings);

// The seed target of a new room for the settings' navigation mode, or null.
base::json::Value seed_target(const model::Settings& settings);

}
