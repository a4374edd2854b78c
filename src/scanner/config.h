#pragma once

// The item scanner's user settings: one record with its defaults, the normalisation every stored or
// saved record goes through, the check against the program's other shortcuts, and the start-up load
// of "item-scanner-v1.json" with its version migration.

#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "model/settings.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace scanner {

inline constexpr std::string_view kConfigFileName = base::kept::scanner_config.name();
// Only a smaller file is read at start-up.
inline constexpr std::uint64_t kConfigFileLimit = base::kept::scanner_config.cap;

inline constexpr std::string_view kPointerShortcutTaken
    = "This shortcut is already used. Choose another combination.";
inline constexpr std::string_view kCheckScannerSettings = "Check the scanner settings and try again.";

struct Config {
    bool cacheIcons = true;
    bool iconScan = true;
    std::uint8_t inputVersion = 1;
    std::string pointerActivation = "hold-click";
    bool inspectionClick = true;
    std::uint8_t recognitionVersion = 8;
    bool enabled = false;
    std::string key = "Ctrl+Shift+KeyI";
    std::string keyLabel = "Ctrl+Shift+I";
    std::string method = "icon";
    std::string pointerKey = "Shift";
    std::string pointerKeyLabel = "Shift";
    std::uint32_t pointerWidth = 210;
    std::uint32_t pointerHeight = 150;
    std::string searchKey = "Ctrl+Alt+KeyI";
    std::string searchKeyLabel = "Ctrl+Alt+I";
    std::uint32_t width = 440;
    double opacity = 0.96;
    std::uint32_t duration = 5;
    std::string corner = "top-right";
    std::uint32_t offsetX = 24;
    std::uint32_t offsetY = 80;
    std::string accent = "#c9b477";
    std::uint32_t fontSize = 16;
    bool showPriceTags = true;
    bool showCard = true;
    std::uint32_t tagDuration = 5;
    std::uint32_t tagFontSize = 14;
    double tagOpacity = 0.9;
    std::string tagPrice = "best";
    bool tagCompact = true;
    bool tagOutline = false;
    double minConfidence = 0.8;
    bool rotateIcons = true;
    bool compact = true;
    bool showName = true;
    bool showUpdated = true;
    bool showNeeds = true;
    bool showTeamNeeds = false;
    bool showCollector = true;
    bool showFees = true;
    std::uint64_t historyLimit = 20;
    bool showAverage = true;
    bool showTrader = true;
    bool showPerSlot = true;
    bool showDifference = true;

    bool operator==(const Config&) const = default;

    // The table's defaults, not normalised (showFees and showDifference are still true).
    static Config make_default() { return Config {}; }

    // Overwrites the fields whose effective value is fixed and derives the activation word from the
    // pointer shortcut.
    void native_defaults();

    // Success, or one of kPointerShortcutTaken and kCheckScannerSettings. `settings` gives the
    // capture, pause and loot keys; `stop_shortcut` may be empty.
    Result<void> validate(const model::Settings& settings, std::string_view stop_shortcut) const;

    static constexpr auto json_record()
    {
        using base::json::field;
        using C = Config;
        return base::json::record<C>("struct Config", field("cacheIcons", &C::cacheIcons),
            field("iconScan", &C::iconScan), field("inputVersion", &C::inputVersion),
            field("pointerActivation", &C::pointerActivation), field("inspectionClick", &C::inspectionClick),
            field("recognitionVersion", &C::recognitionVersion), field("enabled", &C::enabled),
            field("key", &C::key), field("keyLabel", &C::keyLabel), field("method", &C::method),
            field("pointerKey", &C::pointerKey), field("pointerKeyLabel", &C::pointerKeyLabel),
            field("pointerWidth", &C::pointerWidth), field("pointerHeight", &C::pointerHeight),
            field("searchKey", &C::searchKey), field("searchKeyLabel", &C::searchKeyLabel),
            field("width", &C::width), field("opacity", &C::opacity), field("duration", &C::duration),
            field("corner", &C::corner), field("offsetX", &C::offsetX), field("offsetY", &C::offsetY),
            field("accent", &C::accent), field("fontSize", &C::fontSize),
            field("showPriceTags", &C::showPriceTags), field("showCard", &C::showCard),
            field("tagDuration", &C::tagDuration), field("tagFontSize", &C::tagFontSize),
            field("tagOpacity", &C::tagOpacity), field("tagPrice", &C::tagPrice),
            field("tagCompact", &C::tagCompact), field("tagOutline", &C::tagOutline),
            field("minConfidence", &C::minConfidence), field("rotateIcons", &C::rotateIcons),
            field("compact", &C::compact), field("showName", &C::showName),
            field("showUpdated", &C::showUpdated), field("showNeeds", &C::showNeeds),
            field("showTeamNeeds", &C::showTeamNeeds), field("showCollector", &C::showCollector),
            field("showFees", &C::showFees), field("historyLimit", &C::historyLimit),
            field("showAverage", &C::showAverage), field("showTrader", &C::showTrader),
            field("showPerSlot", &C::showPerSlot), field("showDifference", &C::showDifference))
            .with_defaults(&C::make_default);
    }
};

// The record's JSON form: the 46 keys in declared order, no white space.
std::string to_json(const Config& config);
// A record from its JSON form; missing keys take their defaults, unknown keys are ignored.
Result<Config> config_from_json(std::string_view text);

// What the start-up load yields: the record in force and whether the stored file was rewritten.
struct LoadedConfig {
    Config config;
    bool rewritten = false;
};

// The start-up load and migration of the settings file at `path`: reads it when smaller than
// kConfigFileLimit, migrates older versions, normalises and validates against the settings and
// the stop shortcut (falling back to the normalised defaults), and writes the record back through
// the sibling "…migration" unless the stored text is JSON of version 8 or later. Failures to write
// are ignored. The caller holds the Engine lock that `settings` and `stop_shortcut` come from.
LoadedConfig load_config(
    const std::filesystem::path& path, const model::Settings& settings, std::string_view stop_shortcut);

// Where the settings file lies: the application data folder joined with kConfigFileName, the bare
// name when the folder is unknown.
std::filesystem::path config_path(const Result<std::filesystem::path>& app_data_folder);

}
