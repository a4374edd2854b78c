// The merge's steps over values: hotkey migration, the onboarding rule and the key-by-key judgement.

#include "settings_store/steps.h"
#include "settings_store/test_document.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using base::json::Value;
using settings_store::merge_values;
using test_support::judge_test_document;
using test_support::test_defaults;

struct Refusal {
    std::string key;
    std::string reason;
    bool operator==(const Refusal&) const = default;
};

struct Merged {
    Value document;
    std::vector<Refusal> refused;
};

Merged merge(Value base, Value stored)
{
    Merged result;
    result.document = merge_values(std::move(base), std::move(stored), judge_test_document,
        [&](std::string_view key, std::string_view reason) {
            result.refused.push_back({ std::string(key), std::string(reason) });
        });
    return result;
}

Value with(Value document, const Value& changes)
{
    for (const auto& [key, value] : changes.items())
        document[key] = value;
    return document;
}

struct Case {
    const char* name;
    Value base;
    Value stored;
    Value expected_changes; // against `base`
};

TEST(Merge, TableOfStoredDocuments)
{
    const std::string label_101(101, 'x');
    const std::vector<Case> cases = {
        { "empty stored object only counts as onboarded once", test_defaults(), Value::object(),
            { { "onboardingVersion", 1u } } },
        { "stored onboarding version is kept", test_defaults(), { { "onboardingVersion", 3u } },
            { { "onboardingVersion", 3u } } },
        { "KeyM capture key moves to PrintScreen with an empty label",
            with(test_defaults(), { { "captureKey", "F5" } }),
            { { "captureKey", "KeyM" }, { "captureKeyLabel", "M" } },
            { { "onboardingVersion", 1u }, { "captureKey", "PrintScreen" }, { "captureKeyLabel", "" } } },
        { "unparsable capture key moves to PrintScreen",
            with(test_defaults(), { { "captureKeyLabel", "Old" } }), { { "captureKey", "Ctrl+Ctrl+F1" } },
            { { "onboardingVersion", 1u }, { "captureKey", "PrintScreen" }, { "captureKeyLabel", "" } } },
        { "empty capture key does not parse and moves too", with(test_defaults(), { { "captureKey", "F6" } }),
            { { "captureKey", "" } }, { { "onboardingVersion", 1u }, { "captureKey", "PrintScreen" } } },
        { "a new capture key without a stored label clears the base label",
            with(test_defaults(), { { "captureKeyLabel", "Print" } }), { { "captureKey", "F4" } },
            { { "onboardingVersion", 1u }, { "captureKey", "F4" }, { "captureKeyLabel", "" } } },
        { "capture and pause both F9 give pause F10 with an empty label", test_defaults(),
            { { "captureKey", "F9" }, { "pauseKey", "F9" }, { "pauseKeyLabel", "Nine" } },
            { { "onboardingVersion", 1u }, { "captureKey", "F9" }, { "pauseKey", "F10" },
                { "pauseKeyLabel", "" } } },
        { "a usable stored pause key keeps its label", test_defaults(),
            { { "pauseKey", "Ctrl+KeyP" }, { "pauseKeyLabel", "Pause it" } },
            { { "onboardingVersion", 1u }, { "pauseKey", "Ctrl+KeyP" }, { "pauseKeyLabel", "Pause it" } } },
        { "an unusable stored pause key falls back to the base one without a label",
            with(test_defaults(), { { "pauseKey", "F2" }, { "pauseKeyLabel", "Two" } }),
            { { "pauseKey", "KeyM" }, { "pauseKeyLabel", "M" } },
            { { "onboardingVersion", 1u }, { "pauseKey", "F2" }, { "pauseKeyLabel", "" } } },
        { "a capture label of 101 bytes keeps the base label",
            with(test_defaults(), { { "captureKeyLabel", "Print" } }), { { "captureKeyLabel", label_101 } },
            { { "onboardingVersion", 1u } } },
        { "a pause label of 101 bytes gives an empty label",
            with(test_defaults(), { { "pauseKeyLabel", "Nine" } }), { { "pauseKeyLabel", label_101 } },
            { { "onboardingVersion", 1u }, { "pauseKeyLabel", "" } } },
        { "one out-of-range key falls back alone", test_defaults(),
            { { "intervalSeconds", 500.0 }, { "language", "de" } },
            { { "onboardingVersion", 1u }, { "language", "de" } } },
        { "a capture key of the wrong type is refused and the base key stays",
            with(test_defaults(), { { "captureKey", "F3" } }), { { "captureKey", 7 } },
            { { "onboardingVersion", 1u } } },
        { "keys that name no field are dropped", test_defaults(), { { "mapid", "x" }, { "extra", { 1, 2 } } },
            { { "onboardingVersion", 1u } } },
        // The base's loot key equals the stored capture key, so every key before lootKey in byte order
        // is judged against a conflicting document and keeps the base's value.
        { "keys before the repairing key keep the base values",
            with(test_defaults(), { { "lootKey", "F8" } }),
            { { "captureKey", "F8" }, { "intervalSeconds", 10.0 }, { "language", "de" },
                { "lootKey", "F7" } },
            { { "onboardingVersion", 1u }, { "captureKey", "F8" }, { "lootKey", "F7" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merged merged = merge(c.base, c.stored);
        EXPECT_EQ(merged.document, with(c.base, c.expected_changes)) << base::json::to_text(merged.document);
    }
}

TEST(Merge, ReportsEachRefusedKeyWithTheJudgesReason)
{
    Merged merged = merge(test_defaults(),
        { { "intervalSeconds", 0.5 }, { "language", "xx" }, { "pins", { 1, 2, 3, 4 } },
            { "unknown", true } });
    EXPECT_EQ(merged.refused,
        (std::vector<Refusal> { { "intervalSeconds", "error.interval" }, { "language", "error.language" },
            { "pins", "error.pins" } }));
    EXPECT_EQ(merged.document, with(test_defaults(), { { "onboardingVersion", 1u } }));
}

TEST(Merge, ADocumentThatPassesWholeIsTakenOverCompletely)
{
    Value stored = {
        { "captureKey", "Ctrl+F1" },
        { "captureKeyLabel", "Snap" },
        { "intervalSeconds", 12.5 },
        { "language", "de" },
        { "lootKey", "F3" },
        { "onboardingVersion", 2u },
        { "pauseKey", "Alt+F2" },
        { "pauseKeyLabel", "Hold" },
        { "pins", { 1, 2 } },
    };
    Merged merged = merge(test_defaults(), stored);
    EXPECT_EQ(merged.document, stored);
    EXPECT_TRUE(merged.refused.empty());
}

TEST(Merge, ApplyingTheMigrationToItsOwnResultChangesNothing)
{
    Value first = merge(test_defaults(),
        { { "captureKey", "KeyM" }, { "pauseKey", "PrintScreen" }, { "pauseKeyLabel", "P" } })
                      .document;
    EXPECT_EQ(first.at("captureKey"), "PrintScreen");
    EXPECT_EQ(first.at("pauseKey"), "F9");
    EXPECT_EQ(merge(test_defaults(), first).document, first);
    EXPECT_EQ(merge(first, first).document, first);
}

TEST(ParseObject, AcceptsOnlyOneObjectWithWhiteSpaceAfterIt)
{
    struct Row {
        const char* text;
        bool object;
    };
    const std::vector<Row> rows = {
        { "{}", true },
        { " {\"a\":1} \r\n\t", true },
        { "{\"a\":1,\"a\":2}", true },
        { "\xEF\xBB\xBF{}", false },
        { "", false },
        { "{\"a\":", false },
        { "[1,2]", false },
        { "\"text\"", false },
        { "{} x", false },
        { "{}{}", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(settings_store::parse_object(row.text).has_value(), row.object);
    }
    EXPECT_EQ(settings_store::parse_object("{\"a\":1,\"a\":2}")->at("a"), 2);

    std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_FALSE(settings_store::parse_object("{\"a\":" + deep + "}"));
}

}
