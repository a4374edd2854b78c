// The command layer's own commands through the dispatcher: the snapshot, one map, links, closing to
// the tray, the settings save and the tracking switches, with the files they leave on disk and the
// broadcasts they send.

#include "command_fixture.h"
#include "commands/open_external.h"
#include "commands/settings_command.h"
#include "scanner/scanner.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using Json = base::json::Value;
using main_test::Commands;

struct CommandLayer : Commands, ::testing::Test {
    std::atomic<int> broadcasts { 0 };
    shell::ListenerId listener
        = running.app().listen("compass-state", [this](const shell::Event&) { ++broadcasts; });

    std::filesystem::path settings_file() const
    {
        return home.root() / "config" / "local.tollenbrook.desktop" / "settings.json";
    }
    std::optional<std::string> stored() const { return test_support::read_file(settings_file()); }
    Json document() const { return *model::Settings::to_value(model::Settings::make_default()); }
    // Saves the current settings once, so that "settings.json" exists.
    void store_current()
    {
        ASSERT_TRUE(
            call("main", "save_settings", { { "settings", document() }, { "fields", Json::array() } }));
        broadcasts = 0;
    }
    Result<Json> save(Json settings, std::optional<Json> fields = std::nullopt,
        std::optional<Json> expected = std::nullopt, const std::string& label = "main")
    {
        Json args = { { "settings", std::move(settings) } };
        if (fields)
            args["fields"] = *fields;
        if (expected)
            args["expectedQuests"] = *expected;
        return call_value(label, "save_settings", std::move(args));
    }
};

// Snapshot, map, close ---------------------------------------------------------------------------

TEST_F(CommandLayer, EveryWindowGetsTheSnapshotWithItsKeysInOrder)
{
    for (const auto& label : main_test::window_labels()) {
        auto answer = call(label, "get_snapshot");
        ASSERT_TRUE(answer) << label << ": " << answer.error();
        EXPECT_TRUE(answer->text.starts_with(R"({"capturePaused":false,"raid":{"mapId":"")")) << answer->text;
        EXPECT_NE(answer->text.find(R"("mapRevision":0,"stopShortcut":"Ctrl+Shift+F8"})"), std::string::npos);
    }
    poison();
    EXPECT_EQ(call("overlay", "get_snapshot"), std::unexpected(std::string("error.state")));
}

TEST_F(CommandLayer, GetMapAnswersTheCatalogueDocumentOrNull)
{
    auto known = call_value("overlay", "get_map", { { "id", "woods" } });
    ASSERT_TRUE(known);
    EXPECT_EQ((*known)["id"], "woods");
    EXPECT_EQ((*known)["bounds"], Json::parse("[-100.0,-50.0,100.0,50.0]"));
    EXPECT_EQ(call("main", "get_map", { { "id", "Woods" } })->text, "null");
    poison();
    EXPECT_EQ(call("main", "get_map", { { "id", "woods" } }), std::unexpected(std::string("error.map")));
}

TEST_F(CommandLayer, CloseAppSavesThenHidesTheMainWindowAndOnlyFromMain)
{
    EXPECT_EQ(call("tactical", "close_app"), std::unexpected(std::string("error.mainWindow")));
    EXPECT_FALSE(stored()) << "a refused close saves nothing";

    ASSERT_EQ(call("main", "close_app")->text, "null");
    running.drain();
    EXPECT_FALSE(running.backend().window_state("main")->visible);
    auto saved = model::Settings::from_text(stored().value_or(""));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, state().settings);
}

TEST_F(CommandLayer, CloseAppKeepsTheWindowWhenTheSaveFails)
{
    // The settings folder's place is taken by a file, so nothing can be written there.
    std::filesystem::create_directories(home.root() / "config");
    std::ofstream(home.root() / "config" / "local.tollenbrook.desktop") << "x";
    EXPECT_EQ(call("main", "close_app"), std::unexpected(std::string("error.save")));
    running.drain();
    EXPECT_TRUE(running.backend().window_state("main")->visible);
    poison();
    EXPECT_EQ(call("main", "close_app"), std::unexpected(std::string("error.save")));
}

// Links ----------------------------------------------------------------------------------------------

TEST(Links, OnlyHttpAndHttpsLinksToOutsideHostsPassAndTheCardOnlyReachesTheWiki)
{
    const std::string long_path = "https://example.com/" + std::string(commands::kMaxLinkLength - 20, 'a');
    struct Case {
        const char* label;
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        { "main", "https://example.com/page?q=1", true },
        { "tactical", "http://example.com/", true },
        { "scanner", "https://example.com/page", false },
        { "scanner", "https://escapefromtarkov.fandom.com/wiki/Customs", true },
        { "scanner", "http://escapefromtarkov.fandom.com/wiki/Customs", false },
        { "scanner", "https://escapefromtarkov.fandom.com/wikipedia/Customs", false },
        { "scanner", "https://escapefromtarkov.fandom.com/wiki", false },
        { "scanner", "https://sub.escapefromtarkov.fandom.com/wiki/Customs", false },
        { "main", "https://user@example.com/", false },
        { "main", "https://user:secret@example.com/", false },
        { "main", "https://:secret@example.com/", false },
        { "main", "mailto:someone@example.com", false },
        { "main", "file:///etc/passwd", false },
        { "main", "javascript:alert(1)", false },
        { "main", "ftp://example.com/", false },
        { "main", "example.com/page", false },
        { "main", "", false },
        { "main", "http://localhost:8080/", false },
        { "main", "http://localhost./", false },
        { "main", "http://localhost../", false },
        { "main", "http://ipc.localhost/", false },
        { "main", "https://IPC.LOCALHOST./x", false },
        { "main", long_path, true },
        { "main", long_path + "a", false },
        // Forms the URL standard reads as browsers do.
        { "main", "  https://example.com/page", true },
        { "main", "https:example.com/page", true },
        { "main", "https://example.com/a page", true },
        { "main", "https://EXAMPLE.com./", true },
        { "main", "http://LOCALHOST%2E/", false },
        { "main", "https:///localhost/", false },
        { "main", "http://[::1/", false },
    };
    ASSERT_EQ(long_path.size(), commands::kMaxLinkLength);
    EXPECT_EQ(commands::checked_link("main", " https:Example.com/a b"), "https://example.com/a%20b");
    for (const auto& row : cases) {
        auto link = commands::checked_link(row.label, row.url);
        if (row.opened)
            EXPECT_TRUE(link.has_value()) << row.label << " " << row.url.substr(0, 60);
        else
            EXPECT_EQ(link, std::unexpected(std::string("error.url")))
                << row.label << " " << row.url.substr(0, 60);
    }
}

struct OpenExternal : CommandLayer {
    test_support::TempFolder bin;
    std::filesystem::path record = bin / "opened.txt";
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    // The opener writes how many arguments it got, then each on a line of its own.
    OpenExternal()
    {
        auto opener = bin / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << (bin / "opening").string()
                              << "\nmv " << (bin / "opening").string() << " " << record.string() << "\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
    }
    ~OpenExternal() override { ::setenv("PATH", saved_path.c_str(), 1); }

    std::optional<std::string> opened()
    {
        for (int attempt = 0; attempt < 500 && !std::filesystem::exists(record); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return test_support::read_file(record);
    }
};

TEST_F(OpenExternal, TheLinkReachesTheOpenerAsOneArgumentAndNoShellRunsIt)
{
    const std::string url = "https://example.com/a;b$(touch pwned) c?q=1;2 &x=$(id)";
    ASSERT_EQ(call("main", "open_external", { { "url", url } })->text, "null");
    auto seen = opened();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "1\n" + *commands::checked_link("main", url) + "\n");
    EXPECT_NE(seen->find(";b$(touch"), std::string::npos) << *seen;
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(bin / "pwned"));
}

TEST_F(OpenExternal, ARefusedLinkStartsNothing)
{
    EXPECT_EQ(call("main", "open_external", { { "url", "file:///etc/passwd" } }),
        std::unexpected(std::string("error.url")));
    EXPECT_EQ(call("overlay", "open_external", { { "url", "https://example.com/" } }),
        std::unexpected(std::string("error.mainWindow")));
    EXPECT_EQ(call("scanner-pin-1", "open_external", { { "url", "https://example.com/" } }),
        std::unexpected(std::string("error.mainWindow")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(record));
}

// Settings save ------------------------------------------------------------------------------------

TEST_F(CommandLayer, OnlyTheNamedFieldsAreTakenOver)
{
    store_current();
    Json sent = document();
    sent["language"] = "de";
    sent["mapId"] = "woods"; // stale: not named
    sent["size"] = 400;
    auto answer = save(sent, Json::array({ "language" }));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["settings"]["language"], "de");
    EXPECT_EQ((*answer)["settings"]["mapId"], "customs");
    EXPECT_EQ(broadcasts, 1);

    auto on_disk = Json::parse(stored().value());
    Json expected = document();
    expected["language"] = "de";
    expected["quests"]["activeByMode"] = { { "regular", Json::array() } };
    EXPECT_EQ(on_disk, expected);
    EXPECT_EQ(state().settings.language, "de");
}

TEST_F(CommandLayer, FieldNamesAreCountedAndChecked)
{
    store_current();
    std::vector<std::string> names(32, "language");
    EXPECT_TRUE(save(document(), Json(names)));
    names.push_back("language");
    EXPECT_EQ(save(document(), Json(names)), std::unexpected(std::string("error.save")));
    EXPECT_EQ(
        save(document(), Json::array({ "language", "colour" })), std::unexpected(std::string("error.save")));
    // The sent document must read as settings before anything is merged.
    Json unreadable = document();
    unreadable["size"] = "big";
    auto refused = save(unreadable, Json::array({ "size" }));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid args `settings` for command `save_settings`: "))
        << refused.error();
}

TEST_F(CommandLayer, EachBrokenRuleAnswersItsKeyAndChangesNothing)
{
    std::filesystem::create_directories(home.root() / "shots");
    std::ofstream(home.root() / "plain-file") << "x";
    change([&](engine::Engine& e) { e.settings.folder = (home.root() / "shots").string(); });
    store_current();
    const auto before = stored();
    const auto engine_before = state().settings;

    auto pin = [](const char* map, double x, double z, std::optional<const char*> floor = std::nullopt) {
        Json value = { { "id", "p1" }, { "mapId", map }, { "name", "Pin" }, { "x", x }, { "z", z },
            { "floor", floor ? Json(*floor) : Json() } };
        return Json::array({ value });
    };
    struct Case {
        const char* why;
        const char* field;
        Json value;
        const char* answer;
    };
    const Case cases[] = {
        { "the validator's own rule", "pauseKey", "PrintScreen", "error.pauseKeyConflict" },
        { "a folder that does not exist", "folder", (home.root() / "missing").string(), "error.folder" },
        { "a folder that is a file", "folder", (home.root() / "plain-file").string(), "error.directFolder" },
        { "a pin on an unknown map", "pins", pin("nowhere", 0, 0), "error.pin" },
        { "a pin outside its map", "pins", pin("woods", 100.5, 0), "error.pin" },
        { "a pin on an unknown floor", "pins", pin("woods", 0, 0, "cellar"), "error.pin" },
        { "an exit that is a label", "selectedExit", "label-1", "error.exit" },
        { "a floor of no map floor", "floor", "cellar", "error.floor" },
        { "the capture key is the stop shortcut", "captureKey", "Shift+Ctrl+F8", "error.keyConflict" },
        { "an unknown map", "mapId", "atlantis", "error.map" },
    };
    for (const auto& row : cases) {
        Json sent = document();
        sent[row.field] = row.value;
        EXPECT_EQ(save(sent, Json::array({ row.field })), std::unexpected(std::string(row.answer)))
            << row.why;
        EXPECT_EQ(stored(), before) << row.why;
        EXPECT_EQ(state().settings, engine_before) << row.why;
    }
    EXPECT_EQ(broadcasts, 0);
    EXPECT_EQ(save(document(), Json::array(), std::nullopt, "overlay"),
        std::unexpected(std::string("error.mainWindow")));
    poison();
    EXPECT_EQ(save(document(), Json::array()), std::unexpected(std::string("error.save")));
    EXPECT_EQ(stored(), before);
}

TEST_F(CommandLayer, AnEnabledScannerRefusesSettingsThatTakeItsShortcuts)
{
    store_current();
    auto before = stored();
    scanner::Config config;
    config.enabled = true;
    config.pointerKey = "Ctrl+Shift+KeyQ";
    config.searchKey = "Ctrl+Alt+KeyL";
    auto scanner = running.app().state<scanner::Scanner>();
    ASSERT_TRUE(scanner.has_value());
    scanner::apply_config(*(*scanner)->inner().lock_taking_over(), config);

    Json sent = document();
    sent["captureKey"] = "Shift+Ctrl+KeyQ";
    EXPECT_EQ(save(sent, Json::array({ "captureKey" })),
        std::unexpected(std::string(scanner::kPointerShortcutTaken)));
    sent = document();
    sent["lootKey"] = "Alt+Ctrl+KeyL";
    EXPECT_EQ(
        save(sent, Json::array({ "lootKey" })), std::unexpected(std::string(scanner::kCheckScannerSettings)));
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(state().settings.lootKey, model::Settings::make_default().lootKey);
    sent["lootKey"] = "KeyL";
    EXPECT_TRUE(save(sent, Json::array({ "lootKey" })));
}

TEST_F(CommandLayer, TheChecksRunInTheirOrder)
{
    store_current();
    Json sent = document();
    // An unknown map is reported only after the key conflict, and skips the exit and floor checks.
    sent["mapId"] = "atlantis";
    sent["selectedExit"] = "label-1";
    EXPECT_EQ(
        save(sent, Json::array({ "mapId", "selectedExit" })), std::unexpected(std::string("error.map")));
    sent["captureKey"] = "Ctrl+Shift+F8";
    EXPECT_EQ(save(sent, Json::array({ "mapId", "selectedExit", "captureKey" })),
        std::unexpected(std::string("error.keyConflict")));
    // Pins come before the selected exit.
    Json pins = document();
    pins["selectedExit"] = "label-1";
    pins["pins"]
        = Json::array({ { { "id", "p" }, { "mapId", "x" }, { "name", "P" }, { "x", 0 }, { "z", 0 } } });
    EXPECT_EQ(save(pins, Json::array({ "selectedExit", "pins" })), std::unexpected(std::string("error.pin")));
}

TEST_F(CommandLayer, PinsOnTheBoundsAndKnownExitsAndFloorsAreAccepted)
{
    Json sent = document();
    sent["pins"] = Json::array({ { { "id", "edge" }, { "mapId", "customs" }, { "name", "Edge" },
        { "x", 100.0 }, { "z", -50.0 }, { "floor", "Ground" } } });
    sent["selectedExit"] = "transit-1";
    sent["floor"] = "Ground";
    auto answer = save(sent, Json::array({ "pins", "selectedExit", "floor" }));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(state().settings.pins.size(), 1u);
    EXPECT_EQ(state().settings.selectedExit, "transit-1");
}

TEST_F(CommandLayer, TheQuestGuardSavesOnlyOverTheQuestsItRead)
{
    store_current();
    Json current = *model::Settings::to_value(state().settings);
    Json quests = current["quests"];
    Json sent = current;
    sent["quests"]["active"] = Json::array({ "q1" });

    EXPECT_EQ(save(sent, Json::array({ "quests", "language" }), quests),
        std::unexpected(std::string("error.save")));
    EXPECT_EQ(save(sent, std::nullopt, quests), std::unexpected(std::string("error.save")));

    Json stale = quests;
    stale["completed"] = Json::array({ "old" });
    const auto before = stored();
    auto dropped = save(sent, Json::array({ "quests" }), stale);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ((*dropped)["settings"]["quests"]["active"], Json::array());
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(broadcasts, 0);

    auto saved = save(sent, Json::array({ "quests" }), quests);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(state().settings.quests.active, std::vector<std::string> { "q1" });
    EXPECT_EQ(broadcasts, 1);
}

TEST_F(CommandLayer, EachGameModeKeepsItsActiveQuests)
{
    change([](engine::Engine& e) {
        e.settings.quests.active = { "r1" };
        e.settings.quests.trackedObjective = "obj";
        e.settings.quests.trackedLocation = "loc";
    });
    Json sent = document();
    sent["gameMode"] = "pve";
    ASSERT_TRUE(save(sent, Json::array({ "gameMode" })));
    auto quests = state().settings.quests;
    EXPECT_TRUE(quests.active.empty());
    EXPECT_FALSE(quests.trackedObjective);
    EXPECT_FALSE(quests.trackedLocation);
    EXPECT_EQ(quests.activeByMode,
        (std::map<std::string, model::TextList> { { "pve", {} }, { "regular", { "r1" } } }));

    sent["gameMode"] = "regular";
    ASSERT_TRUE(save(sent, Json::array({ "gameMode" })));
    EXPECT_EQ(state().settings.quests.active, std::vector<std::string> { "r1" });

    // Quests sent with the mode change are kept as sent; the sent map overrides the stored one.
    sent = *model::Settings::to_value(state().settings);
    sent["gameMode"] = "pve";
    sent["quests"]["active"] = Json::array({ "p9" });
    sent["quests"]["activeByMode"] = { { "regular", Json::array({ "r2" }) } };
    sent["quests"]["trackedObjective"] = "kept?";
    ASSERT_TRUE(save(sent, Json::array({ "quests", "gameMode" })));
    quests = state().settings.quests;
    EXPECT_EQ(quests.active, std::vector<std::string> { "p9" });
    EXPECT_FALSE(quests.trackedObjective);
    EXPECT_EQ(quests.activeByMode,
        (std::map<std::string, model::TextList> { { "pve", { "p9" } }, { "regular", { "r2" } } }));
}

TEST_F(CommandLayer, TheEngineFollowsTheChangedKeys)
{
    model::Position fix;
    fix.x = 1;
    fix.filename = "shot.png";
    auto seed = [&] {
        change([&](engine::Engine& e) {
            e.position = fix;
            e.capture_count = 4;
            e.raid.mapId = "customs";
        });
    };
    seed();
    Json sent = document();
    sent["character"] = "scav";
    ASSERT_TRUE(save(sent, Json::array({ "character" })));
    auto after = state();
    EXPECT_EQ(after.raid, model::RaidIntel {});
    EXPECT_TRUE(after.position);
    EXPECT_EQ(after.capture_count, 4u);
    EXPECT_EQ(after.revision, 0u);

    seed();
    sent["captureMode"] = "manual";
    ASSERT_TRUE(save(sent, Json::array({ "captureMode" })));
    after = state();
    EXPECT_EQ(after.raid.mapId, "customs");
    EXPECT_TRUE(after.position);
    EXPECT_EQ(after.revision, 1u);

    sent["mapId"] = "woods";
    ASSERT_TRUE(save(sent, Json::array({ "mapId" })));
    after = state();
    EXPECT_EQ(after.raid, model::RaidIntel {});
    EXPECT_FALSE(after.position);
    EXPECT_EQ(after.capture_count, 0u);
    EXPECT_EQ(after.revision, 2u);
}

TEST_F(CommandLayer, AnUnchangedFolderIsNotCheckedAgain)
{
    change([&](engine::Engine& e) { e.settings.folder = (home.root() / "gone").string(); });
    Json sent = *model::Settings::to_value(state().settings);
    sent["language"] = "fr";
    EXPECT_TRUE(save(sent, Json::array({ "language", "folder" })));
    sent["folder"] = "";
    EXPECT_TRUE(save(sent, Json::array({ "folder" })));
}

// Tracking ---------------------------------------------------------------------------------------------

struct Tracking : CommandLayer {
    Tracking()
    {
        std::filesystem::create_directories(home.root() / "shots");
        change([&](engine::Engine& e) {
            e.settings.folder = (home.root() / "shots").string();
            e.settings.navigationMode = "pin";
            e.settings.selectedExit = "exit-any";
            e.settings.autoExtract = true;
            model::Position fix;
            fix.filename = "shot.png";
            e.position = fix;
            e.capture_count = 3;
            e.tactical_open = true;
            e.status = "status.ready";
        });
    }
};

TEST_F(Tracking, StartingChecksTheSettingsAndStartsAfresh)
{
    auto started = call_value("tactical", "set_running", { { "running", true } });
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["running"], true);
    EXPECT_EQ((*started)["status"], "status.waitingGame");
    EXPECT_EQ((*started)["position"], Json());
    EXPECT_EQ((*started)["captureCount"], 0);
    EXPECT_EQ(state().revision, 1u);
    EXPECT_EQ(broadcasts, 1);

    // Starting again restarts.
    ASSERT_TRUE(call("main", "set_running", { { "running", true } }));
    EXPECT_EQ(state().revision, 2u);
}

TEST_F(Tracking, StartingRefusesWhatTrackingCannotUse)
{
    struct Case {
        const char* why;
        std::function<void(engine::Engine&)> edit;
        const char* answer;
    };
    const Case cases[] = {
        { "a demo map", [](engine::Engine& e) { e.settings.mapId = "demo"; }, "error.map" },
        { "no such map", [](engine::Engine& e) { e.settings.mapId = "atlantis"; }, "error.map" },
        { "a folder that is gone",
            [&](engine::Engine& e) { e.settings.folder = (home.root() / "gone").string(); }, "error.folder" },
        { "invalid settings", [](engine::Engine& e) { e.settings.size = 5; }, "error.appearance" },
    };
    for (const auto& row : cases) {
        auto before = state();
        change(row.edit);
        EXPECT_EQ(
            call("main", "set_running", { { "running", true } }), std::unexpected(std::string(row.answer)))
            << row.why;
        EXPECT_FALSE(state().running) << row.why;
        EXPECT_EQ(state().revision, 0u) << row.why;
        change([&](engine::Engine& e) { e = before; });
    }
    EXPECT_EQ(broadcasts, 0);
    poison();
    EXPECT_EQ(
        call("main", "set_running", { { "running", true } }), std::unexpected(std::string("error.start")));
}

TEST_F(Tracking, StoppingResetsAndStoresNavigationEvenWhenStopped)
{
    auto stopped = call_value("main", "set_running", { { "running", false } });
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ((*stopped)["status"], "status.stopped");
    EXPECT_EQ((*stopped)["settings"]["navigationMode"], "exit");
    EXPECT_EQ((*stopped)["settings"]["selectedExit"], Json());
    EXPECT_EQ((*stopped)["settings"]["autoExtract"], false);
    EXPECT_EQ((*stopped)["captureCount"], 3) << "stopping keeps the last fix";
    EXPECT_EQ((*stopped)["tacticalOpen"], true);
    EXPECT_EQ(state().revision, 1u);
    EXPECT_EQ(broadcasts, 1);
    auto saved = model::Settings::from_text(stored().value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->navigationMode, "exit");
}

TEST_F(Tracking, StoppingCompletesWhenTheSettingsCannotBeWritten)
{
    std::filesystem::create_directories(home.root() / "config");
    std::ofstream(home.root() / "config" / "local.tollenbrook.desktop") << "x";
    change([](engine::Engine& e) { e.running = true; });
    auto stopped = call_value("main", "set_running", { { "running", false } });
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ((*stopped)["running"], false);
    EXPECT_EQ(state().settings.navigationMode, "exit");
}

TEST_F(Tracking, ThePreviewLastsFifteenSecondsAndNeedsTrackingOff)
{
    ASSERT_EQ(call("main", "preview_overlay")->text, "null");
    auto now = engine::Clock::now();
    auto shown = state();
    EXPECT_TRUE(engine::snapshot(shown, now).overlayPreview);
    EXPECT_FALSE(engine::snapshot(shown, now + commands::kPreviewLength + std::chrono::milliseconds(1))
                     .overlayPreview);
    EXPECT_EQ(broadcasts, 1);

    change([](engine::Engine& e) { e.running = true; });
    EXPECT_EQ(call("main", "preview_overlay"), std::unexpected(std::string("error.stopFirst")));
    poison();
    EXPECT_EQ(call("main", "preview_overlay"), std::unexpected(std::string("error.preview")));
}

TEST_F(Tracking, TestModeStartsOnlyWhileStoppedAndEndsThePreview)
{
    ASSERT_TRUE(call("main", "preview_overlay"));
    auto on = call_value("main", "set_test_mode", { { "enabled", true } });
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ((*on)["testMode"], true);
    EXPECT_EQ((*on)["overlayPreview"], false);
    EXPECT_GT((*on)["testStartedAt"].get<std::uint64_t>(), 0u);

    change([](engine::Engine& e) {
        e.running = true;
        e.test_started_at = 1;
    });
    EXPECT_EQ(call("main", "set_test_mode", { { "enabled", true } }),
        std::unexpected(std::string("error.stopFirst")));
    auto off = call_value("tactical", "set_test_mode", { { "enabled", false } });
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["testMode"], false);
    EXPECT_GT((*off)["testStartedAt"].get<std::uint64_t>(), 1u);
    poison();
    EXPECT_EQ(call("main", "set_test_mode", { { "enabled", false } }),
        std::unexpected(std::string("error.preview")));
}

TEST_F(Tracking, TheStopShortcutStopsAndClosesTheTacticalMapOnPressOnly)
{
    ASSERT_TRUE(running.app().global_shortcuts().register_shortcut("Ctrl+Shift+F8"));
    change([](engine::Engine& e) {
        e.running = true;
        e.test_mode = true;
    });
    running.backend().shortcut_driver().press("Ctrl+Shift+F8", shell::ShortcutState::released);
    running.drain();
    EXPECT_TRUE(state().running);
    EXPECT_EQ(broadcasts, 0);

    running.backend().shortcut_driver().press("Ctrl+Shift+F8");
    running.drain();
    auto after = state();
    EXPECT_FALSE(after.running);
    EXPECT_FALSE(after.test_mode);
    EXPECT_FALSE(after.tactical_open);
    EXPECT_EQ(after.status, "status.stopped");
    EXPECT_EQ(after.settings.navigationMode, "exit");
    EXPECT_EQ(after.capture_count, 3u);
    EXPECT_EQ(after.revision, 1u);
    EXPECT_EQ(broadcasts, 1);

    poison();
    running.backend().shortcut_driver().press("Ctrl+Shift+F8");
    running.drain();
    EXPECT_EQ(broadcasts, 1) << "a poisoned lock changes and sends nothing";
}

}
