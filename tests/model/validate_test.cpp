#include "model/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using model::Settings;
using model::UserPin;

namespace {

std::string verdict(const Settings& settings)
{
    auto result = Settings::validate(settings);
    return result ? std::string("valid") : result.error();
}

UserPin pin(std::string id, std::string name = "Stash")
{
    return { std::move(id), "woods", std::move(name), 10.0, -20.0 };
}

model::MarkerStyle good_style() { return { std::nullopt, "#A0b0C0", 12.0, "circle", "dot" }; }

std::vector<UserPin> pins(int count)
{
    std::vector<UserPin> out;
    for (int i = 0; i < count; ++i)
        out.push_back(pin("p" + std::to_string(i)));
    return out;
}

struct Rule {
    const char* name;
    const char* key;
    const char* field; // what the breaking change touches
    std::function<void(Settings&)> breaks;
};

// Every check in its order, each with a change that breaks it and nothing before it.
const std::vector<Rule>& rules()
{
    static const std::vector<Rule> list = {
        { "route point id without a full stop", "error.save", "route",
            [](Settings& s) {
                s.quests.route = model::QuestRoute { "woods", "pve", { "a.b" } };
            } },
        { "capture mode", "error.save", "captureMode", [](Settings& s) { s.captureMode = "Manual"; } },
        { "overlay display", "error.save", "overlayDisplay",
            [](Settings& s) { s.overlayDisplay = "window"; } },
        { "overlay monitor length", "error.save", "overlayMonitor",
            [](Settings& s) { s.overlayMonitor = std::string(81, 'm'); } },
        { "overlay placement", "error.save", "overlayX", [](Settings& s) { s.overlayX = -2; } },
        { "game mode", "error.save", "gameMode", [](Settings& s) { s.gameMode = "PVE"; } },
        { "navigation mode", "error.save", "navigationMode",
            [](Settings& s) { s.navigationMode = "route"; } },
        { "quest list counts", "error.save", "hiddenShared",
            [](Settings& s) { s.quests.hiddenShared.assign(1'001, "q"); } },
        { "amount values", "error.save", "amounts", [](Settings& s) { s.quests.amounts["k"] = 1'000'001; } },
        { "location texts", "error.save", "locations",
            [](Settings& s) { s.quests.locations["k"] = { std::string(181, 'l') }; } },
        { "quest sources", "error.save", "sources",
            [](Settings& s) {
                s.quests.sources["q"] = { std::nullopt, "manual", {}, {}, 13 };
            } },
        { "active by mode keys", "error.save", "activeByMode",
            [](Settings& s) { s.quests.activeByMode["arena"] = {}; } },
        { "capture key is the map key", "error.mapKeyConflict", "captureKey",
            [](Settings& s) { s.captureKey = "KeyM"; } },
        { "loot key", "error.key", "lootKey", [](Settings& s) { s.lootKey = "KeyM"; } },
        { "key labels", "error.key", "lootKeyLabel",
            [](Settings& s) { s.lootKeyLabel = std::string(101, 'x'); } },
        { "pause key parses", "error.key", "pauseKey", [](Settings& s) { s.pauseKey = "Ctrl+"; } },
        { "capture and pause differ", "error.pauseKeyConflict", "pauseKey",
            [](Settings& s) { s.pauseKey = "PrintScreen"; } },
        { "route style", "error.save", "routeStyle", [](Settings& s) { s.routeStyle.width = 8.5; } },
        { "marker styles", "error.save", "markerStyles",
            [](Settings& s) {
                s.markerStyles["a"] = good_style();
                s.markerStyles["a"].size = 3.9;
            } },
        { "pin styles", "error.save", "pins",
            [](Settings& s) {
                s.pins = pins(1);
                s.pins[0].style = good_style();
                s.pins[0].style->icon = "heart";
            } },
        { "shared count", "error.save", "shared",
            [](Settings& s) { s.quests.shared.assign(1'001, "pve:q"); } },
        { "pin count", "error.pinsLimit", "pins", [](Settings& s) { s.pins = pins(101); } },
        { "pin ids unique", "error.pin", "pins",
            [](Settings& s) {
                s.pins = { pin("a"), pin("a") };
            } },
        { "quest ids", "error.save", "active", [](Settings& s) { s.quests.active = { "" }; } },
        { "interval", "error.interval", "intervalSeconds", [](Settings& s) { s.intervalSeconds = 0.09; } },
        { "language", "error.language", "language", [](Settings& s) { s.language = "EN"; } },
        { "character", "error.character", "character", [](Settings& s) { s.character = "PMC"; } },
        { "appearance", "error.appearance", "size", [](Settings& s) { s.size = 259; } },
        { "capture key label", "error.key", "captureKeyLabel",
            [](Settings& s) { s.captureKeyLabel = std::string(101, 'c'); } },
    };
    return list;
}

}

TEST(Validate, TheDefaultDocumentIsValid) { EXPECT_EQ(verdict(Settings::make_default()), "valid"); }

TEST(Validate, EachRuleGivesItsKeyAndTheEarlierOfTwoWins)
{
    const auto& list = rules();
    for (const auto& rule : list) {
        Settings s;
        rule.breaks(s);
        EXPECT_EQ(verdict(s), rule.key) << rule.name;
    }
    for (std::size_t first = 0; first < list.size(); ++first) {
        for (std::size_t second = first + 1; second < list.size(); ++second) {
            if (std::string(list[first].field) == list[second].field)
                continue;
            Settings s;
            list[second].breaks(s);
            list[first].breaks(s);
            EXPECT_EQ(verdict(s), list[first].key) << list[first].name << " before " << list[second].name;
        }
    }
}

TEST(Validate, Boundaries)
{
    struct Case {
        const char* why;
        std::function<void(Settings&)> change;
        const char* expected;
    };
    const Case cases[] = {
        { "overlayX -1", [](Settings& s) { s.overlayX = -1; }, "valid" },
        { "overlayY 20000", [](Settings& s) { s.overlayY = 20'000; }, "valid" },
        { "overlayY 20001", [](Settings& s) { s.overlayY = 20'001; }, "error.save" },
        { "interval 0.1", [](Settings& s) { s.intervalSeconds = 0.1; }, "valid" },
        { "interval 3600", [](Settings& s) { s.intervalSeconds = 3600; }, "valid" },
        { "interval 3600.5", [](Settings& s) { s.intervalSeconds = 3600.5; }, "error.interval" },
        { "interval NaN", [](Settings& s) { s.intervalSeconds = std::nan(""); }, "error.interval" },
        { "size 260", [](Settings& s) { s.size = 260; }, "valid" },
        { "size 520", [](Settings& s) { s.size = 520; }, "valid" },
        { "size 521", [](Settings& s) { s.size = 521; }, "error.appearance" },
        { "opacity 0.35", [](Settings& s) { s.opacity = 0.35; }, "valid" },
        { "opacity 1.0", [](Settings& s) { s.opacity = 1.0; }, "valid" },
        { "opacity 0.34", [](Settings& s) { s.opacity = 0.34; }, "error.appearance" },
        { "zoom 60", [](Settings& s) { s.zoomMeters = 60; }, "valid" },
        { "zoom 1200", [](Settings& s) { s.zoomMeters = 1200; }, "valid" },
        { "zoom 1201", [](Settings& s) { s.zoomMeters = 1201; }, "error.appearance" },
        { "zoom infinite", [](Settings& s) { s.zoomMeters = INFINITY; }, "error.appearance" },
        { "navigation to a location", [](Settings& s) { s.navigationMode = "location"; }, "valid" },
        { "map key with modifiers is no conflict", [](Settings& s) { s.captureKey = "Ctrl+KeyM"; }, "valid" },
        { "pause key M", [](Settings& s) { s.pauseKey = "KeyM"; }, "error.mapKeyConflict" },
        { "same combination in another order",
            [](Settings& s) {
                s.captureKey = "Shift+Ctrl+F9";
                s.pauseKey = "Ctrl+Shift+F9";
            },
            "error.pauseKeyConflict" },
        { "loot key equal to the pause key", [](Settings& s) { s.lootKey = "F9"; }, "error.key" },
        { "loot key equal to the capture key", [](Settings& s) { s.lootKey = "PrintScreen"; }, "error.key" },
        { "a loot key of its own", [](Settings& s) { s.lootKey = "Alt+F10"; }, "valid" },
        { "an unknown loot key", [](Settings& s) { s.lootKey = "ctrl+F10"; }, "error.key" },
        { "empty capture key fails last",
            [](Settings& s) {
                s.captureKey = "";
                s.language = "xx";
            },
            "error.language" },
        { "empty capture key alone", [](Settings& s) { s.captureKey = ""; }, "error.key" },
        { "100 pins", [](Settings& s) { s.pins = pins(100); }, "valid" },
        { "101 pins, one with a bad style",
            [](Settings& s) {
                s.pins = pins(101);
                s.pins[50].style = model::MarkerStyle { std::nullopt, "#000000", 12.0, "circle", "heart" };
            },
            "error.save" },
        { "ids differing in case",
            [](Settings& s) {
                s.pins = { pin("a"), pin("A") };
            },
            "valid" },
        { "empty pin id", [](Settings& s) { s.pins = { pin("") }; }, "error.pin" },
        { "pin id of 101 bytes", [](Settings& s) { s.pins = { pin(std::string(101, 'i')) }; }, "error.pin" },
        { "pin name of 48 characters",
            [](Settings& s) {
                std::string name;
                for (int i = 0; i < 48; ++i)
                    name += "\xc3\xa9";
                s.pins = { pin("a", name) };
            },
            "valid" },
        { "pin name of 49 characters", [](Settings& s) { s.pins = { pin("a", std::string(49, 'n')) }; },
            "error.pin" },
        { "pin name of spaces", [](Settings& s) { s.pins = { pin("a", " \xe3\x80\x80 ") }; }, "error.pin" },
        { "pin name ending in a tab", [](Settings& s) { s.pins = { pin("a", "Stash\t") }; }, "error.pin" },
        { "pin name with a C1 control", [](Settings& s) { s.pins = { pin("a", "St\xc2\x85sh") }; },
            "error.pin" },
        { "pin height 10001",
            [](Settings& s) {
                s.pins = { pin("a") };
                s.pins[0].y = 10'001;
            },
            "error.pin" },
        { "pin x 1000000",
            [](Settings& s) {
                s.pins = { pin("a") };
                s.pins[0].x = 1'000'000;
            },
            "valid" },
        { "pin z NaN",
            [](Settings& s) {
                s.pins = { pin("a") };
                s.pins[0].z = std::nan("");
            },
            "error.pin" },
        { "empty route point id",
            [](Settings& s) {
                s.quests.route = model::QuestRoute { "woods", "pve", { "" } };
            },
            "valid" },
        { "route on an empty map id",
            [](Settings& s) {
                s.quests.route = model::QuestRoute { "", "pve", {} };
            },
            "error.save" },
        { "quest id with a full stop", [](Settings& s) { s.quests.active = { "a.b" }; }, "valid" },
        { "quest id of 180 bytes", [](Settings& s) { s.quests.completed = { std::string(180, 'q') }; },
            "valid" },
        { "quest id of 181 bytes", [](Settings& s) { s.quests.completed = { std::string(181, 'q') }; },
            "error.save" },
        { "tracked objective with a space", [](Settings& s) { s.quests.trackedObjective = "a b"; },
            "error.save" },
        { "four active-by-mode entries",
            [](Settings& s) {
                for (const char* mode : { "pve", "pvp-season", "regular", "zz" })
                    s.quests.activeByMode[mode] = {};
            },
            "error.save" },
        { "three game modes",
            [](Settings& s) {
                for (const char* mode : { "pve", "pvp-season", "regular" })
                    s.quests.activeByMode[mode] = { "q" };
            },
            "valid" },
        { "source status 12",
            [](Settings& s) {
                s.quests.sources["q"] = { std::nullopt, "automatic", {}, {}, 12 };
            },
            "valid" },
        { "source without status",
            [](Settings& s) {
                s.quests.sources["q"] = { std::nullopt, "manual" };
            },
            "valid" },
        { "source with an empty kind", [](Settings& s) { s.quests.sources["q"] = {}; }, "error.save" },
        { "20 marker styles",
            [](Settings& s) {
                for (int i = 0; i < 20; ++i)
                    s.markerStyles["m" + std::to_string(i)] = good_style();
            },
            "valid" },
        { "21 marker styles",
            [](Settings& s) {
                for (int i = 0; i < 21; ++i)
                    s.markerStyles["m" + std::to_string(i)] = good_style();
            },
            "error.save" },
        { "colour beyond f", [](Settings& s) { s.routeStyle.color = "#d9bf7g"; }, "error.save" },
        { "colour of five digits", [](Settings& s) { s.routeStyle.color = "#d9bf7"; }, "error.save" },
        { "colour of seven digits", [](Settings& s) { s.routeStyle.color = "#d9bf7f0"; }, "error.save" },
        { "colour without #", [](Settings& s) { s.routeStyle.color = "d9bf7f0"; }, "error.save" },
        { "route speed 0", [](Settings& s) { s.routeStyle.speed = 0; }, "valid" },
        { "route dash 30.5", [](Settings& s) { s.routeStyle.dash = 30.5; }, "error.save" },
    };
    for (const auto& c : cases) {
        Settings s;
        c.change(s);
        EXPECT_EQ(verdict(s), c.expected) << c.why;
    }
}

TEST(Validate, ReadsOnlyAndAnswersTheSameTwice)
{
    Settings s;
    s.pins = { pin("a"), pin("a") };
    s.language = "xx";
    const Settings before = s;
    EXPECT_EQ(verdict(s), "error.pin");
    EXPECT_EQ(verdict(s), "error.pin");
    EXPECT_EQ(s, before);
}

TEST(Validate, TextIds)
{
    EXPECT_TRUE(model::is_text_id("pve:5936d90786f7742b1420ba5b"));
    EXPECT_TRUE(model::is_text_id("a-b.c/d_e"));
    EXPECT_FALSE(model::is_text_id(""));
    EXPECT_FALSE(model::is_text_id("caf\xc3\xa9"));
    EXPECT_FALSE(model::is_text_id(std::string(181, 'a')));
}
