#pragma once

// The player's quest progress as the front-end keeps it inside the settings document.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// 1 to 180 bytes, each an ASCII letter or digit or one of "-", ".", "/", ":", "_".
bool is_text_id(std::string_view text);

struct QuestRoute {
    std::string mapId;
    std::string mode;
    std::vector<std::string> pointIds;

    bool eq(const QuestRoute& other) const { return *this == other; }
    bool operator==(const QuestRoute&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<QuestRoute>("struct QuestRoute", field("mapId", &QuestRoute::mapId),
            field("mode", &QuestRoute::mode), field("pointIds", &QuestRoute::pointIds))
            .positional();
    }
};

struct QuestSource {
    std::optional<bool> manualAdded;
    std::string kind;
    std::optional<std::string> profile;
    std::optional<std::string> eventAt;
    std::optional<std::uint64_t> status;
    std::optional<std::string> resetAt;

    bool operator==(const QuestSource&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<QuestSource>("struct QuestSource",
            field("manualAdded", &QuestSource::manualAdded).or_default().omit_if_absent(),
            field("kind", &QuestSource::kind).or_default(),
            field("profile", &QuestSource::profile).or_default(),
            field("eventAt", &QuestSource::eventAt).or_default(),
            field("status", &QuestSource::status).or_default(),
            field("resetAt", &QuestSource::resetAt).or_default())
            .positional();
    }
};

using TextList = std::vector<std::string>;

struct QuestProgress {
    std::map<std::string, std::uint32_t> amounts;
    std::map<std::string, TextList> locations;
    TextList hiddenShared;
    std::optional<QuestRoute> route;
    bool logSync = false;
    std::map<std::string, QuestSource> sources;
    std::map<std::string, TextList> activeByMode;
    TextList active;
    TextList shared;
    TextList completed;
    std::optional<std::string> trackedObjective;
    std::optional<std::string> trackedLocation;

    // All twelve fields, maps in key order and lists in list order.
    bool operator==(const QuestProgress&) const = default;

    static Result<QuestProgress> from_text(std::string_view text);
    static Result<QuestProgress> from_value(const base::json::Value& value);
    static void serialize(base::json::Writer& w, const QuestProgress& progress);
    static base::json::Value to_value(const QuestProgress& progress);

    static constexpr auto json_record()
    {
        using base::json::field;
        using P = QuestProgress;
        return base::json::record<P>("struct QuestProgress", field("amounts", &P::amounts).or_default(),
            field("locations", &P::locations).or_default(),
            field("hiddenShared", &P::hiddenShared).or_default(), field("route", &P::route).or_default(),
            field("logSync", &P::logSync).or_default(), field("sources", &P::sources).or_default(),
            field("activeByMode", &P::activeByMode).or_default(), field("active", &P::active).or_default(),
            field("shared", &P::shared).or_default(), field("completed", &P::completed).or_default(),
            field("trackedObjective", &P::trackedObjective).or_default(),
            field("trackedLocation", &P::trackedLocation).or_default())
            .positional();
    }
};

}
