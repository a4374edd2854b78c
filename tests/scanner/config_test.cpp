#include "scanner/config.h"

#include "support/temp_folder.h"

#include "error_text.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using scanner::Config;
using test_support::TempFolder;

const std::string kPointerTaken(scanner::kPointerShortcutTaken);
const std::string kCheck(scanner::kCheckScannerSettings);

Config normalised()
{
    Config config;
    config.native_defaults();
    return config;
}

TEST(ScannerConfig, JsonFormHasTheFortySixKeysInDeclaredOrder)
{
    auto text = scanner::to_json(Config {});
    EXPECT_TRUE(text.starts_with(
        R"({"cacheIcons":true,"iconScan":true,"inputVersion":1,"pointerActivation":"hold-click",)"))
        << text;
    EXPECT_NE(text.find(R"("opacity":0.96,)"), std::string::npos);
    EXPECT_NE(text.find(R"("tagOpacity":0.9,)"), std::string::npos);
    EXPECT_NE(text.find(R"("minConfidence":0.8,)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("showPerSlot":true,"showDifference":true})")) << text;
    auto document = base::json::parse(text);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->size(), 46u);
    EXPECT_EQ(scanner::config_from_json(text), Config {});
}

TEST(ScannerConfig, ReadingTakesDefaultsForMissingKeysAndRefusesMalformedRecords)
{
    auto read = scanner::config_from_json(R"({"enabled":true,"opacity":1,"unknown":[1,2]})");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->enabled);
    EXPECT_EQ(read->opacity, 1.0);
    EXPECT_EQ(read->width, 440u);

    struct Case {
        const char* why;
        const char* text;
    };
    for (auto c : { Case { "wrong type", R"({"enabled":"yes"})" },
             Case { "u8 out of width", R"({"inputVersion":256})" }, Case { "negative", R"({"width":-1})" },
             Case { "key given twice", R"({"width":400,"width":500})" },
             Case { "not an object", R"([true])" } })
        EXPECT_FALSE(scanner::config_from_json(c.text)) << c.why;
}

TEST(ScannerConfig, NativeDefaultsFixTheDerivedFields)
{
    Config config;
    config.inputVersion = 0;
    config.recognitionVersion = 3;
    config.method = "image";
    config.minConfidence = 0.5;
    config.tagOutline = true;
    config.duration = 10;
    config.tagDuration = 200;
    config.native_defaults();
    EXPECT_EQ(config.inputVersion, 1);
    EXPECT_EQ(config.recognitionVersion, 8);
    EXPECT_EQ(config.method, "icon");
    EXPECT_EQ(config.minConfidence, 0.8);
    EXPECT_FALSE(config.tagOutline);
    EXPECT_FALSE(config.showFees);
    EXPECT_FALSE(config.showDifference);
    EXPECT_EQ(config.tagDuration, 10u);

    struct Case {
        const char* pointer;
        const char* activation;
    };
    for (auto c :
        { Case { "Ctrl+Shift", "hold-click" }, Case { "Meta", "hold-click" }, Case { "Shift+KeyE", "press" },
            Case { "", "press" }, Case { "Shift+", "press" }, Case { "MouseRight", "press" } }) {
        Config pointer;
        pointer.pointerKey = c.pointer;
        pointer.native_defaults();
        EXPECT_EQ(pointer.pointerActivation, c.activation) << c.pointer;
    }
}

TEST(ScannerConfig, ValidationAnswersTheGroupsMessage)
{
    model::Settings settings;
    settings.captureKey = "Ctrl+Shift+KeyQ";
    settings.pauseKey = "F9";
    settings.lootKey = "";
    struct Case {
        const char* why;
        std::function<void(Config&)> change;
        std::string expected; // empty: valid
    };
    const Case cases[] = {
        { "defaults", [](Config&) {}, "" },
        { "empty search key is no shortcut", [](Config& c) { c.searchKey = ""; }, "" },
        { "empty pointer key", [](Config& c) { c.pointerKey = ""; }, kPointerTaken },
        { "pointer clashes with capture in another order",
            [](Config& c) { c.pointerKey = "Shift+Ctrl+KeyQ"; }, kPointerTaken },
        { "pointer clashes with the stop shortcut", [](Config& c) { c.pointerKey = "Ctrl+Shift+F8"; },
            kPointerTaken },
        { "search clashes with capture", [](Config& c) { c.searchKey = "Shift+Ctrl+KeyQ"; }, kCheck },
        { "search clashes with the pointer", [](Config& c) { c.searchKey = "Shift"; }, kCheck },
        { "KeyM alone for the pointer", [](Config& c) { c.pointerKey = "KeyM"; }, kPointerTaken },
        { "KeyM alone for search", [](Config& c) { c.searchKey = "KeyM"; }, kCheck },
        { "Shift+KeyM is fine", [](Config& c) { c.pointerKey = "Shift+KeyM"; }, "" },
        { "pointer label of 81 bytes", [](Config& c) { c.pointerKeyLabel = std::string(81, 'a'); },
            kPointerTaken },
        { "pointer width 59", [](Config& c) { c.pointerWidth = 59; }, kPointerTaken },
        { "pointer height 801", [](Config& c) { c.pointerHeight = 801; }, kPointerTaken },
        { "search label of 81 bytes with no search key",
            [](Config& c) {
                c.searchKey = "";
                c.searchKeyLabel = std::string(81, 'a');
            },
            kCheck },
        { "duration 121", [](Config& c) { c.duration = 121; }, kCheck },
        { "upper-case accent", [](Config& c) { c.accent = "#C9B4FF"; }, "" },
        { "accent of five digits", [](Config& c) { c.accent = "#c9b47"; }, kCheck },
        { "accent without #", [](Config& c) { c.accent = "c9b4771"; }, kCheck },
        { "history limit 51", [](Config& c) { c.historyLimit = 51; }, kCheck },
        { "tag price word", [](Config& c) { c.tagPrice = "cheapest"; }, kCheck },
        { "corner word", [](Config& c) { c.corner = "middle"; }, kCheck },
        { "opacity NaN", [](Config& c) { c.opacity = std::nan(""); }, kCheck },
        { "activation word", [](Config& c) { c.pointerActivation = "hover"; }, kCheck },
    };
    for (const auto& c : cases) {
        Config config;
        c.change(config);
        auto valid = config.validate(settings, "Ctrl+Shift+F8");
        if (c.expected.empty())
            EXPECT_TRUE(valid) << c.why << ": " << scanner_test::error_of(valid);
        else
            EXPECT_EQ(scanner_test::error_of(valid), c.expected) << c.why;
    }
}

TEST(ScannerConfig, SavingIgnoresNormalisedFieldsAndSharesTheLifetime)
{
    Config config;
    config.tagDuration = 200;
    config.duration = 10;
    config.minConfidence = 0.5;
    config.native_defaults();
    EXPECT_TRUE(config.validate(model::Settings {}, ""));
    EXPECT_EQ(config.tagDuration, 10u);
    EXPECT_EQ(config.minConfidence, 0.8);
}

struct Load {
    TempFolder folder;
    std::filesystem::path path = folder / "roaming" / "item-scanner-v1.json";

    scanner::LoadedConfig run(const model::Settings& settings = {})
    {
        return scanner::load_config(path, settings, "Ctrl+Shift+F8");
    }
    std::optional<std::string> stored() { return test_support::read_file(path); }
    std::vector<std::filesystem::path> aside() const { return test_support::kept_aside(path); }
};

TEST(ScannerConfigLoad, FirstStartWritesTheNormalisedDefaults)
{
    Load load;
    auto loaded = load.run();
    EXPECT_EQ(loaded.config, normalised());
    EXPECT_TRUE(loaded.rewritten);
    EXPECT_EQ(load.stored(), scanner::to_json(normalised()));
    EXPECT_FALSE(std::filesystem::exists(load.folder / "roaming" / "item-scanner-v1.migration"));
}

TEST(ScannerConfigLoad, VersionMarksDecideTheMigration)
{
    struct Case {
        const char* why;
        std::string stored;
        std::function<void(const Config&)> check;
        bool rewritten;
        bool aside = false; // not taken: kept aside before anything replaces it
    };
    const Case cases[] = {
        { "version 7 takes the tag lifetime for the card",
            R"({"recognitionVersion":7,"tagDuration":12,"duration":3})",
            [](const Config& c) {
                EXPECT_EQ(c.duration, 12u);
                EXPECT_EQ(c.tagDuration, 12u);
            },
            true },
        { "no version migrates recognition",
            R"({"showPriceTags":false,"tagDuration":30,"duration":40,"width":300})",
            [](const Config& c) {
                EXPECT_TRUE(c.showPriceTags);
                EXPECT_EQ(c.duration, 5u);
                EXPECT_EQ(c.tagDuration, 5u);
                EXPECT_EQ(c.width, 440u);
            },
            true },
        { "legacy pointer shortcut becomes Shift",
            R"({"recognitionVersion":8,"pointerKey":"Ctrl+KeyI","pointerKeyLabel":"Ctrl+I"})",
            [](const Config& c) {
                EXPECT_EQ(c.pointerKey, "Shift");
                EXPECT_EQ(c.pointerKeyLabel, "Shift");
                EXPECT_EQ(c.pointerActivation, "hold-click");
            },
            false },
        { "version 8 keeps its own lifetimes and is not rewritten",
            R"({"recognitionVersion":8,"inputVersion":1,"duration":40,"tagDuration":7,"enabled":false})",
            [](const Config& c) {
                EXPECT_EQ(c.duration, 40u);
                EXPECT_EQ(c.tagDuration, 40u);
            },
            false },
        { "unreadable record of version 8 uses the defaults, file kept aside",
            R"({"recognitionVersion":8,"width":"wide"})", [](const Config& c) { EXPECT_EQ(c, normalised()); },
            false, true },
        { "a record that does not validate is kept aside before the defaults replace it",
            R"({"recognitionVersion":7,"inputVersion":1,"width":10,"opacity":0.1})",
            [](const Config& c) { EXPECT_EQ(c, normalised()); }, true, true },
        { "not JSON", "{{", [](const Config& c) { EXPECT_EQ(c, normalised()); }, true, true },
        { "fractional version counts as 0, and the record it cannot read is kept aside",
            R"({"recognitionVersion":8.5,"width":300})", [](const Config& c) { EXPECT_EQ(c.width, 440u); },
            true, true },
    };
    for (const auto& c : cases) {
        Load load;
        test_support::write_file(load.path, c.stored);
        testing::internal::CaptureStderr();
        auto loaded = load.run();
        auto log = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.why);
        c.check(loaded.config);
        EXPECT_EQ(loaded.rewritten, c.rewritten);
        if (c.rewritten) {
            EXPECT_EQ(load.stored(), scanner::to_json(loaded.config));
        } else if (!c.aside) {
            EXPECT_EQ(load.stored(), c.stored);
        }
        auto aside = load.aside();
        ASSERT_EQ(aside.size(), c.aside ? 1u : 0u);
        if (c.aside) {
            EXPECT_EQ(test_support::read_file(aside[0]), c.stored);
            EXPECT_NE(log.find(load.path.string() + " set aside as "), std::string::npos) << log;
        }
    }
}

TEST(ScannerConfigLoad, AFileOfTheLimitIsNeverReadAndIsReplaced)
{
    Load load;
    std::string big = R"({"recognitionVersion":8,"enabled":true,"keyLabel":")";
    big += std::string(scanner::kConfigFileLimit - big.size() - 2, 'a') + "\"}";
    ASSERT_EQ(big.size(), scanner::kConfigFileLimit);
    test_support::write_file(load.path, big);
    testing::internal::CaptureStderr();
    auto loaded = load.run();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded.config.enabled);
    EXPECT_EQ(load.stored(), scanner::to_json(normalised()));
    ASSERT_EQ(load.aside().size(), 1u);
    EXPECT_EQ(test_support::read_file(load.aside()[0]), big);
    std::filesystem::remove(load.aside()[0]);

    // One byte less is read.
    big.erase(big.size() - 3, 1);
    test_support::write_file(load.path, big);
    EXPECT_FALSE(load.run().rewritten);
}

TEST(ScannerConfigLoad, ARecordThatNoLongerValidatesRunsOnDefaultsAndKeepsTheFile)
{
    Load load;
    std::string stored
        = R"({"recognitionVersion":8,"inputVersion":1,"enabled":true,"pointerKey":"Ctrl+Shift+KeyQ"})";
    test_support::write_file(load.path, stored);
    model::Settings settings;
    settings.captureKey = "Shift+Ctrl+KeyQ";
    auto loaded = load.run(settings);
    EXPECT_EQ(loaded.config, normalised());
    EXPECT_EQ(load.stored(), stored);
}

TEST(ScannerConfigLoad, AnUnwritableFolderIsIgnored)
{
    Load load;
    test_support::write_file(load.folder / "roaming", "a file where the folder should be");
    auto loaded = load.run();
    EXPECT_EQ(loaded.config, normalised());
    EXPECT_FALSE(loaded.rewritten);
}

}
