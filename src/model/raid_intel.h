#pragma once

// What the raid reader learnt from the game's raid screens: the map and side it belongs to, the
// exit list with each exit's state and the raid time left. One value lives in the Engine; the
// windows get it in the snapshot and the update resume record carries it over a restart.
//
// The records sit with the shared data model rather than with the raid reader because the Engine
// holds them and the core must not depend on raid tracking; the raid reader fills them in.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model {

struct RaidExit {
    // A point of interest of kind "exit" or "transit" of the map.
    std::string id;
    // "listed" or "closed".
    std::string status;

    bool operator==(const RaidExit&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<RaidExit>(
            "struct RaidExit", field("id", &RaidExit::id), field("status", &RaidExit::status))
            .positional();
    }
};

struct RaidIntel {
    std::string mapId;
    std::string character;
    // Unix milliseconds of the last exit list taken over; 0 means never.
    std::uint64_t listSeenAt = 0;
    bool listVisible = false;
    std::optional<std::uint32_t> remainingSeconds;
    // Unix milliseconds at which remainingSeconds was read; 0 means never.
    std::uint64_t timerSeenAt = 0;
    std::vector<RaidExit> entries;

    bool operator==(const RaidIntel&) const = default;

    // Writes the key "raid" and the record, remainingSeconds as null when absent.
    static void serialize(base::json::Writer& w, const RaidIntel& intel);
    // An object by key or an array of the seven values in field order; remainingSeconds may be
    // missing or null.
    static Result<RaidIntel> deserialize(base::json::Input& in);

    static constexpr auto json_record()
    {
        using base::json::field;
        using R = RaidIntel;
        return base::json::record<R>("struct RaidIntel", field("mapId", &R::mapId),
            field("character", &R::character), field("listSeenAt", &R::listSeenAt),
            field("listVisible", &R::listVisible), field("remainingSeconds", &R::remainingSeconds),
            field("timerSeenAt", &R::timerSeenAt), field("entries", &R::entries))
            .positional();
    }
};

}
