#pragma once

// The user's settings document. One live copy sits in the Engine; it is stored as "settings.json"
// and travels to every window in the snapshot.

#include "base/json.h"
#include "base/result.h"
#include "model/quests.h"
#include "model/styles.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// The member initialisers are each field's fixed fallback default.
struct Settings {
    std::uint32_t onboardingVersion = 0;
    NotificationSettings notifications;
    std::string folder;
    std::string mapId = "customs";
    std::string captureKey = "PrintScreen";
    std::string captureKeyLabel;
    std::string lootKey;
    std::string lootKeyLabel;
    std::string pauseKey = "F9";
    std::string pauseKeyLabel;
    std::string captureMode = "automatic";
    std::string overlayDisplay = "hidden";
    std::string overlayMonitor;
    std::int32_t overlayX = -1;
    std::int32_t overlayY = -1;
    double intervalSeconds = 5.0;
    std::string language = "en";
    std::string character = "pmc";
    bool cleanup = true;
    std::uint32_t size = 340;
    double opacity = 0.96;
    double zoomMeters = 260.0;
    bool autoZoom = true;
    bool autoExtract = true;
    bool showLabels = true;
    bool showExits = true;
    bool showTeam = true;
    RouteStyle routeStyle;
    std::optional<std::string> selectedExit;
    std::optional<std::string> floor;
    std::string gameMode = "regular";
    std::string navigationMode = "exit";
    QuestProgress quests;
    MarkerStyles markerStyles;
    std::vector<UserPin> pins;
    std::optional<std::string> selectedPin;
    std::optional<std::string> selectedLocation;

    bool operator==(const Settings&) const = default;

    // The default document from the built-in client configuration's `defaults`, parsed afresh on
    // every call. (`default` itself is a C++ keyword.)
    static Settings make_default();
    // The same rule over a given `defaults` value: each field it holds in a readable form, else the
    // field's fallback; onboardingVersion is always 0.
    static Settings default_from(const base::json::Value& defaults);

    // Success, or the one error key ("error.save", "error.key", …) of the first rule broken.
    // Reads only; nothing is corrected.
    static Result<void> validate(const Settings& settings);

    // Appends the document as compact JSON text.
    static void serialize(const Settings& settings, std::string& out);
    static Result<base::json::Value> to_value(const Settings& settings);
    // Strict text; only white space may follow the document.
    static Result<Settings> from_text(std::string_view text);
    // Also the reader of a borrowed command argument.
    static Result<Settings> from_value(const base::json::Value& value);

    static constexpr auto json_record()
    {
        using base::json::field;
        using S = Settings;
        return base::json::record<S>("struct Settings", field("onboardingVersion", &S::onboardingVersion),
            field("notifications", &S::notifications), field("folder", &S::folder), field("mapId", &S::mapId),
            field("captureKey", &S::captureKey), field("captureKeyLabel", &S::captureKeyLabel),
            field("lootKey", &S::lootKey), field("lootKeyLabel", &S::lootKeyLabel),
            field("pauseKey", &S::pauseKey), field("pauseKeyLabel", &S::pauseKeyLabel),
            field("captureMode", &S::captureMode), field("overlayDisplay", &S::overlayDisplay),
            field("overlayMonitor", &S::overlayMonitor), field("overlayX", &S::overlayX),
            field("overlayY", &S::overlayY), field("intervalSeconds", &S::intervalSeconds),
            field("language", &S::language), field("character", &S::character), field("cleanup", &S::cleanup),
            field("size", &S::size), field("opacity", &S::opacity), field("zoomMeters", &S::zoomMeters),
            field("autoZoom", &S::autoZoom), field("autoExtract", &S::autoExtract),
            field("showLabels", &S::showLabels), field("showExits", &S::showExits),
            field("showTeam", &S::showTeam), field("routeStyle", &S::routeStyle),
            field("selectedExit", &S::selectedExit), field("floor", &S::floor),
            field("gameMode", &S::gameMode), field("navigationMode", &S::navigationMode),
            field("quests", &S::quests), field("markerStyles", &S::markerStyles), field("pins", &S::pins),
            field("selectedPin", &S::selectedPin), field("selectedLocation", &S::selectedLocation))
            .positional()
            .with_defaults(&S::make_default);
    }
};

}
