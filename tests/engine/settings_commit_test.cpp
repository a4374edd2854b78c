#include "engine/settings_commit.h"

#include "engine/fixtures.h"
#include "settings_store/store_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using engine::Change;

std::string text_of(const model::Settings& settings)
{
    std::string out;
    model::Settings::serialize(settings, out);
    return out;
}

model::UserPin pin(std::string map_id, double x)
{
    model::UserPin pin;
    pin.id = "p";
    pin.mapId = std::move(map_id);
    pin.name = "P";
    pin.x = x;
    return pin;
}

// An Engine in the middle of a raid: a position, captures, intel and a change counter, so that a
// reset shows as a changed field and a refused commit as an unchanged one.
engine::Engine raid_engine()
{
    engine::Engine state;
    state.maps = { engine_test::small_map("customs"), engine_test::small_map("woods") };
    state.settings = model::Settings::make_default();
    state.stop_shortcut = "Ctrl+Shift+F8";
    state.position = model::Position { 1.0, 2.0, 3.0, std::nullopt, 7, "shot.png" };
    state.capture_count = 4;
    state.raid.mapId = "customs";
    state.raid.character = "pmc";
    state.revision = 10;
    return state;
}

struct SettingsCommit : ::testing::Test {
    test_support::StoreFolder store;
    engine::Engine state = raid_engine();
    std::vector<std::string> asked;

    // A prepared outside check that records its call and answers `answer` when it is not empty.
    engine::SettingsCheck outside(std::string name, std::string answer = {})
    {
        return [this, name, answer](const model::Settings&, std::string_view stop) -> Result<void> {
            asked.push_back(name + " " + std::string(stop));
            if (!answer.empty())
                return std::unexpected(answer);
            return {};
        };
    }
};

TEST_F(SettingsCommit, AnEditRunsItsChecksInOrderAndARefusalChangesNothing)
{
    test_support::TempFolder shots;
    struct Row {
        const char* why;
        std::function<void(model::Settings&)> edit;
        bool outside_refuses;
        const char* answer;
    };
    // Each row breaks two rules; the earlier check decides the answer.
    const std::vector<Row> rows = {
        { "the validation comes first",
            [](auto& s) {
                s.language = "xx";
                s.folder = "/nowhere/at/all";
            },
            true, "error.language" },
        { "the outside checks come before the folder", [](auto& s) { s.folder = "/nowhere/at/all"; }, true,
            "taken" },
        { "the folder comes before the pins",
            [](auto& s) {
                s.folder = "/nowhere/at/all";
                s.pins = { pin("factory", 0) };
            },
            false, "error.folder" },
        { "a pin on an unknown map comes before the exit",
            [](auto& s) {
                s.pins = { pin("factory", 0) };
                s.selectedExit = "label-1";
            },
            false, "error.pin" },
        { "a pin outside its map's bounds", [](auto& s) { s.pins = { pin("woods", 101) }; }, false,
            "error.pin" },
        { "the exit comes before the floor",
            [](auto& s) {
                s.selectedExit = "label-1";
                s.floor = "Attic";
            },
            false, "error.exit" },
        { "the floor comes before the stop shortcut",
            [](auto& s) {
                s.floor = "Attic";
                s.captureKey = "Shift+Ctrl+F8";
            },
            false, "error.floor" },
        { "the stop shortcut comes before the map",
            [](auto& s) {
                s.mapId = "atlantis";
                s.pauseKey = "Ctrl+Shift+F8";
            },
            false, "error.keyConflict" },
        { "an unknown map skips the exit and floor checks",
            [](auto& s) {
                s.mapId = "atlantis";
                s.selectedExit = "label-1";
                s.floor = "Attic";
            },
            false, "error.map" },
    };
    const engine::Engine before = state;
    for (const auto& row : rows) {
        model::Settings candidate = state.settings;
        row.edit(candidate);
        asked.clear();
        std::vector<engine::SettingsCheck> checks
            = { outside("scanner", row.outside_refuses ? "taken" : "") };
        EXPECT_EQ(engine::commit_settings(state, candidate, store.place, Change::edit, checks),
            std::unexpected(std::string(row.answer)))
            << row.why;
        bool validated = std::string_view(row.answer) != "error.language";
        EXPECT_EQ(asked,
            validated ? std::vector<std::string> { "scanner Ctrl+Shift+F8" } : std::vector<std::string> {})
            << row.why;
        EXPECT_EQ(text_of(state.settings), text_of(before.settings)) << row.why;
        EXPECT_EQ(state.position, before.position) << row.why;
        EXPECT_EQ(state.capture_count, before.capture_count) << row.why;
        EXPECT_EQ(state.raid, before.raid) << row.why;
        EXPECT_EQ(state.revision, before.revision) << row.why;
        EXPECT_EQ(store.entries(), std::vector<std::string> {}) << row.why << ": nothing is stored";
    }

    // The outside checks run in their order and the first refusal answers.
    model::Settings candidate = state.settings;
    candidate.language = "de";
    std::vector<engine::SettingsCheck> checks
        = { outside("first"), outside("second", "second refuses"), outside("third", "third refuses") };
    asked.clear();
    EXPECT_EQ(engine::commit_settings(state, candidate, store.place, Change::edit, checks),
        std::unexpected(std::string("second refuses")));
    EXPECT_EQ(asked, (std::vector<std::string> { "first Ctrl+Shift+F8", "second Ctrl+Shift+F8" }));

    // The same edit with every check passing is stored and installed.
    checks = { outside("first") };
    ASSERT_TRUE(engine::commit_settings(state, candidate, store.place, Change::edit, checks));
    EXPECT_EQ(state.settings.language, "de");
    EXPECT_EQ(store.read("settings.json"), text_of(candidate));
}

TEST_F(SettingsCommit, AnEditResetsWhatFollowsTheChangedKeys)
{
    test_support::TempFolder shots;
    struct Row {
        const char* why;
        std::function<void(model::Settings&)> edit;
        bool position_cleared;
        bool raid_cleared;
        bool counted;
    };
    const std::vector<Row> rows = {
        { "the map", [](auto& s) { s.mapId = "woods"; }, true, true, true },
        { "the folder", [&](auto& s) { s.folder = shots.path().string(); }, true, true, true },
        { "the character", [](auto& s) { s.character = "scav"; }, false, true, false },
        { "the game mode", [](auto& s) { s.gameMode = "pve"; }, false, true, false },
        { "the capture mode",
            [](auto& s) { s.captureMode = s.captureMode == "manual" ? "automatic" : "manual"; }, false, false,
            true },
        { "the language", [](auto& s) { s.language = "de"; }, false, false, false },
    };
    for (const auto& row : rows) {
        state = raid_engine();
        const engine::Engine before = state;
        model::Settings candidate = state.settings;
        row.edit(candidate);
        ASSERT_TRUE(engine::commit_settings(state, candidate, store.place, Change::edit)) << row.why;
        EXPECT_EQ(text_of(state.settings), text_of(candidate)) << row.why;
        EXPECT_EQ(store.read("settings.json"), text_of(candidate)) << row.why;
        EXPECT_EQ(state.position, row.position_cleared ? std::nullopt : before.position) << row.why;
        EXPECT_EQ(state.capture_count, row.position_cleared ? 0U : before.capture_count) << row.why;
        EXPECT_EQ(state.raid, row.raid_cleared ? model::RaidIntel {} : before.raid) << row.why;
        EXPECT_EQ(state.revision, before.revision + (row.counted ? 1U : 0U)) << row.why;
    }
}

TEST_F(SettingsCommit, TheSystemsOwnChangeOnlyPassesTheStoreAndResetsNothing)
{
    // A selected exit that the edit's checks would refuse, on another map: stored as it is.
    const engine::Engine before = state;
    model::Settings candidate = state.settings;
    candidate.mapId = "woods";
    candidate.selectedExit = "label-1";
    std::vector<engine::SettingsCheck> checks = { outside("scanner", "taken") };
    ASSERT_TRUE(engine::commit_settings(state, candidate, store.place, Change::own, checks));
    EXPECT_TRUE(asked.empty()) << "the outside checks are an edit's";
    EXPECT_EQ(text_of(state.settings), text_of(candidate));
    EXPECT_EQ(store.read("settings.json"), text_of(candidate));
    EXPECT_EQ(state.position, before.position);
    EXPECT_EQ(state.capture_count, before.capture_count);
    EXPECT_EQ(state.raid, before.raid);
    EXPECT_EQ(state.revision, before.revision);

    // The store still validates: a refused document keeps both the Engine and the file.
    model::Settings invalid = state.settings;
    invalid.language = "xx";
    EXPECT_EQ(
        engine::commit_settings(state, invalid, store.place), std::unexpected(std::string("error.language")));
    EXPECT_EQ(text_of(state.settings), text_of(candidate));
    EXPECT_EQ(store.read("settings.json"), text_of(candidate));

    // A folder the store cannot write: "error.save", and the Engine keeps its document.
    settings_store::Place broken = store.place;
    broken.folder = [] { return Result<std::filesystem::path>(std::unexpected(std::string("no folder"))); };
    model::Settings next = state.settings;
    next.language = "de";
    EXPECT_EQ(engine::commit_settings(state, next, broken), std::unexpected(std::string("error.save")));
    EXPECT_EQ(text_of(state.settings), text_of(candidate));
}

TEST(SettingsRoad, PreparesTheRegisteredChecksInOrderAndDropsEmptyOnes)
{
    engine::SettingsRoad road;
    std::vector<int> prepared;
    road.add_check([&]() -> engine::SettingsCheck {
        prepared.push_back(1);
        return [](const model::Settings&, std::string_view) -> Result<void> {
            return std::unexpected(std::string("one"));
        };
    });
    road.add_check([&]() -> engine::SettingsCheck {
        prepared.push_back(2);
        return {};
    });
    road.add_check([&]() -> engine::SettingsCheck {
        prepared.push_back(3);
        return [](const model::Settings&, std::string_view) -> Result<void> {
            return std::unexpected(std::string("three"));
        };
    });
    auto checks = road.prepare_checks();
    EXPECT_EQ(prepared, (std::vector<int> { 1, 2, 3 }));
    ASSERT_EQ(checks.size(), 2U);
    model::Settings settings;
    EXPECT_EQ(checks[0](settings, ""), std::unexpected(std::string("one")));
    EXPECT_EQ(checks[1](settings, ""), std::unexpected(std::string("three")));
}

}
