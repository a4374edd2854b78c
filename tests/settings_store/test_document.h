#pragma once

// A small stand-in document for the store's steps: one key of each kind the merge treats apart
// (the hotkeys and their labels, a counter, a range-checked number, a value from a set, a list), with
// a judge that checks types and a few rules the way the real validation does.

#include "base/json.h"
#include "platform/hotkey.h"

#include <optional>
#include <string>

namespace test_support {

inline base::json::Value test_defaults()
{
    return base::json::Value {
        { "captureKey", "PrintScreen" },
        { "captureKeyLabel", "" },
        { "intervalSeconds", 5.0 },
        { "language", "en" },
        { "lootKey", "" },
        { "onboardingVersion", 0u },
        { "pauseKey", "F9" },
        { "pauseKeyLabel", "" },
        { "pins", base::json::Value::array() },
    };
}

inline std::optional<std::string> judge_test_document(const base::json::Value& document)
{
    for (const char* key :
        { "captureKey", "captureKeyLabel", "language", "lootKey", "pauseKey", "pauseKeyLabel" }) {
        if (!document.at(key).is_string())
            return std::string("invalid type for ") + key;
    }
    if (!document.at("onboardingVersion").is_number_unsigned())
        return "invalid type for onboardingVersion";
    if (!document.at("intervalSeconds").is_number())
        return "invalid type for intervalSeconds";
    if (!document.at("pins").is_array())
        return "invalid type for pins";

    double interval = document.at("intervalSeconds").get<double>();
    if (interval < 1.0 || interval > 60.0)
        return "error.interval";
    std::string language = document.at("language").get<std::string>();
    if (language != "en" && language != "de")
        return "error.language";
    std::string capture = document.at("captureKey").get<std::string>();
    if (!platform::parse_hotkey(capture))
        return "error.captureKey";
    for (const char* label : { "captureKeyLabel", "pauseKeyLabel" }) {
        if (document.at(label).get<std::string>().size() > 100)
            return "error.label";
    }
    for (const char* other : { "pauseKey", "lootKey" }) {
        if (platform::same_hotkey(capture, document.at(other).get<std::string>()))
            return "error.hotkeyConflict";
    }
    if (document.at("pins").size() > 3)
        return "error.pins";
    return std::nullopt;
}

}
