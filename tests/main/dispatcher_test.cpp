// The dispatcher over the whole command table, through the shell's real invoke path: every name
// routes, every window set refuses the windows it does not serve with its own text, arguments are
// decoded in order with the shell's texts, and calls the program does not take get the shell's
// answers.

#include "command_fixture.h"
#include "commands/command_table.h"
#include "scanner_review/access.h"
#include "scanner_review/store.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace {

using Json = base::json::Value;
using main_test::Commands;

// One command as the front-end's vocabulary gives it: arguments that decode, the windows served
// and the answer to any other window (nothing: other windows are answered null).
struct Row {
    const char* name;
    const char* arguments;
    std::set<std::string> windows; // empty: every window
    std::optional<std::string> refusal;
};

const std::set<std::string> kAny;
const std::set<std::string> kMain = { "main" };
const std::set<std::string> kMainTactical = { "main", "tactical" };
const std::string kMainWindow = "error.mainWindow";
const std::string kScannerAccess = "Scanner access unavailable";
const std::string kUnlock = "Unlock reviewer access first.";

const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        { "get_snapshot", "{}", kAny, std::nullopt },
        { "save_settings", R"({"settings":{},"fields":[]})", kMainTactical, kMainWindow },
        { "set_running", R"({"running":false})", kMainTactical, kMainWindow },
        { "preview_overlay", "{}", kMainTactical, kMainWindow },
        { "set_test_mode", R"({"enabled":false})", kMainTactical, kMainWindow },
        { "set_tactical_open", R"({"opened":false})", kMainTactical, kMainWindow },
        { "list_displays", "{}", kMainTactical, kMainWindow },
        { "finish_overlay_edit", "{}", { "main", "overlay" }, kMainWindow },
        { "set_overlay_editing", "{}", kMainTactical, kMainWindow },
        { "choose_folder", "{}", kMainTactical, kMainWindow },
        { "open_external", R"({"url":"mailto:someone@example.com"})", { "main", "tactical", "scanner" },
            kMainWindow },
        { "close_app", "{}", kMain, kMainWindow },
        { "frontend_ready", R"({"transparentRoot":true,"settings":{}})", kAny, std::nullopt },
        { "frontend_diagnostic", R"({"message":"x"})", kAny, std::nullopt },
        { "get_client_config", "{}", kAny, std::nullopt },
        { "client_control_snapshot", "{}", { "main", "tactical", "scanner" }, kMainWindow },
        { "get_map", R"({"id":"customs"})", kAny, std::nullopt },
        { "group_request", R"({"action":"x","payload":{}})", kMainTactical, kMainWindow },
        { "get_group_state", "{}", kAny, std::nullopt },
        { "scanner_snapshot", "{}", { "main", "scanner" }, kScannerAccess },
        { "scanner_tag_snapshot", "{}", { "main", "scanner", "scanner-tags" }, kScannerAccess },
        { "scanner_clear_history", "{}", { "main", "scanner" }, kScannerAccess },
        { "scanner_configure", R"({"config":{}})", kMain, "Open scanner settings in the app." },
        { "scanner_dismiss", "{}", { "main", "scanner" }, kScannerAccess },
        { "scanner_submit", R"({"id":1,"rect":[0,0,0.5,1.5]})", { "scanner" }, "Start a new scan." },
        { "scanner_activate", R"({"id":1})", { "scanner" }, kScannerAccess },
        { "scanner_choose", R"({"id":1,"index":0})", { "scanner" }, kScannerAccess },
        { "scanner_search_started", R"({"id":0})", { "scanner" }, "Start a new scan." },
        { "scanner_lookup", R"({"id":1,"item":"0123456789abcdef01234567"})", { "scanner" },
            "Choose an item from the list." },
        { "scanner_pin", R"({"id":1,"pinned":true})", { "scanner" }, kScannerAccess },
        { "market_snapshot", R"({"mode":"regular"})", kMainTactical, kMainWindow },
        { "market_refresh", R"({"mode":"regular"})", kMainTactical, kMainWindow },
        { "price_alerts_list", "{}", kMainTactical, kMainWindow },
        { "price_alerts_save", R"({"rules":[]})", kMainTactical, kMainWindow },
        { "trader_alerts_list", "{}", kMain, kMainWindow },
        { "trader_alerts_save", R"({"rules":[]})", kMain, kMainWindow },
        { "intelligence_snapshot", R"({"kind":"traders","mode":"regular"})", kMain, kMainWindow },
        { "dashboard_status", "{}", kMain, kMainWindow },
        { "loot_snapshot", "{}", kMainTactical, kMainWindow },
        { "loot_cancel", "{}", kMainTactical, kMainWindow },
        { "loot_discard", "{}", kMainTactical, kMainWindow },
        { "loot_delete", R"({"id":"x"})", kMainTactical, kMainWindow },
        { "loot_commit", R"({"items":[],"expenses":0})", kMainTactical, kMainWindow },
        { "loot_refresh_review", "{}", kMainTactical, kMainWindow },
        { "loot_share", R"({"result":{}})", kMainTactical, kMainWindow },
        { "retrieve_quests", "{}", kMainTactical, kMainWindow },
        { "quest_reference_media", R"({"id":"x"})", kMainTactical, kMainWindow },
        { "quest_reference_image", R"({"url":"x"})", kMainTactical, kMainWindow },
        { "obs_snapshot", "{}", kMainTactical, kMainWindow },
        { "obs_pair", R"({"renew":null})", kMainTactical, kMainWindow },
        { "obs_configure", R"({"options":{}})", kMainTactical, kMainWindow },
        { "obs_preview", "{}", kMainTactical, kMainWindow },
        { "obs_update", R"({"result":{}})", kMainTactical, kMainWindow },
        { "mobile_status", "{}", kMainTactical, kMainWindow },
        { "set_mobile_view", R"({"enabled":false})", kMainTactical, kMainWindow },
        { "set_mobile_navigation", R"({"navigation":null})", kMainTactical, kMainWindow },
        { "scanner_feedback_submit", R"({"id":1,"outcome":"correct"})", { "scanner" }, kScannerAccess },
        { "scanner_feedback_quota", "{}", { "scanner" }, kScannerAccess },
        { "scanner_reviewer_connect", R"({"token":"x"})", kMain, "Reviewer access unavailable." },
        { "scanner_reviewer_status", "{}", kMain, "Reviewer access unavailable." },
        { "scanner_feedback_pending", "{}", kMain, "Reviewer authorization is required." },
        { "scanner_feedback_fetch", "{}", kMain, "Reviewer authorization is required." },
        { "scanner_feedback_clear", R"({"confirmed":true})", kMain,
            "Confirm server cleanup in Scan Review." },
        { "scanner_review_list", R"({"outcome":"","query":"","offset":0})", kMain, kUnlock },
        { "scanner_review_image", R"({"id":"x"})", kMain, kUnlock },
        { "scanner_review_label", R"({"id":"x","annotation":{}})", kMain, kUnlock },
        { "scanner_review_recording", R"({"enabled":true})", kMain, kUnlock },
        { "scanner_review_delete", R"({"id":"x"})", kMain, kUnlock },
        { "scanner_review_clear", R"({"confirmed":true})", kMain, kUnlock },
        { "scanner_review_folder", "{}", kMain, kUnlock },
        { "updater_check", "{}", kMain, kMainWindow },
        { "updater_install", "{}", kMain, kMainWindow },
        { "updater_cancel", "{}", kMain, kMainWindow },
        { "updater_progress", "{}", kMainTactical, std::nullopt },
    };
    return table;
}

Json arguments_of(const Row& row)
{
    auto value = Json::parse(row.arguments);
    // A settings argument that decodes: the current document.
    if (value.contains("settings"))
        value["settings"] = *model::Settings::to_value(model::Settings::make_default());
    return value;
}

TEST(CommandTable, HoldsTheSeventyFourCommandsOnceEachWithTheirWindowsAndOwners)
{
    auto table = commands::command_table();
    EXPECT_EQ(table.size(), 74u);
    EXPECT_EQ(rows().size(), 74u);
    std::set<std::string_view> names;
    std::size_t synchronous = 0;
    for (const auto& command : table) {
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        EXPECT_FALSE(command.owner.empty()) << command.name;
        synchronous += command.mode == commands::Mode::sync;
        EXPECT_EQ(commands::find_command(command.name), &command);
    }
    EXPECT_EQ(synchronous, 40u);
    for (const auto& row : rows())
        EXPECT_TRUE(names.contains(row.name)) << row.name;
}

struct Dispatcher : Commands, ::testing::Test {
    // Links go to a recording opener, never to a browser.
    test_support::TempFolder bin;
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    Dispatcher()
    {
        auto opener = bin / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
        // Reviewer access unlocked, so that a reviewer command served to "main" answers from its
        // body rather than with the text it also gives to a locked session.
        scanner_review::set_reviewer_check([](const std::string&) -> Result<Json> { return Json::object(); });
        EXPECT_TRUE(
            call("main", "scanner_reviewer_connect", { { "token", std::string(64, 'a') } }).has_value());
    }
    ~Dispatcher() override
    {
        ::setenv("PATH", saved_path.c_str(), 1);
        scanner_review::set_reviewer_check({});
        scanner_review::lock_for_tests();
        scanner_review::forget_store_for_tests();
    }
};

TEST_F(Dispatcher, EveryWindowSetRefusesTheWindowsItDoesNotServeWithItsOwnText)
{
    for (const auto& row : rows()) {
        for (const auto& label : main_test::window_labels()) {
            auto arguments = arguments_of(row);
            // The card's own answer to another card's id is the refusal's text: ask for the current one.
            if (std::string_view(row.name) == "scanner_search_started")
                arguments["id"] = (*call_value("main", "scanner_snapshot"))["id"];
            auto answer = call(label, row.name, arguments);
            bool served = row.windows.empty() || row.windows.contains(label);
            std::string seen = answer ? answer->text : "error " + answer.error();
            ASSERT_NE(seen, "error Command " + std::string(row.name) + " not found") << row.name;
            // With reviewer access locked, as here, the reviewer commands' own bodies answer their
            // refusal text to the main window too.
            bool reviewer_text = row.refusal
                && (*row.refusal == "Reviewer authorization is required."
                    || *row.refusal == "Confirm server cleanup in Scan Review." || *row.refusal == kUnlock);
            if (served) {
                if (!reviewer_text) {
                    EXPECT_NE(seen, "error " + row.refusal.value_or("-")) << row.name << " from " << label;
                }
            } else if (row.refusal) {
                EXPECT_EQ(seen, "error " + *row.refusal) << row.name << " from " << label;
            } else {
                EXPECT_EQ(seen, "null") << row.name << " from " << label;
            }
        }
    }
}

TEST_F(Dispatcher, MarketCommandsAnswerTheModesSnapshotOrItsError)
{
    auto snapshot = call_value("tactical", "market_snapshot", { { "mode", "pve" } });
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["mode"], "pve");
    EXPECT_EQ((*snapshot)["refreshing"], true);
    EXPECT_EQ((*snapshot)["quotes"], Json::array());
    EXPECT_EQ(call("main", "market_refresh", { { "mode", "PVE" } }),
        std::unexpected(std::string("market.invalidMode")));
}

TEST_F(Dispatcher, ArgumentsAreDecodedInOrderWithTheShellsTexts)
{
    struct Case {
        const char* why;
        const char* label;
        const char* command;
        const char* arguments;
        const char* answer;
    };
    const Case cases[] = {
        { "a missing key is reported even to a window the command refuses", "overlay", "open_external", "{}",
            "invalid args `url` for command `open_external`: command open_external missing required key "
            "url" },
        { "a boolean given as a number", "main", "set_running", R"({"running":1})",
            "invalid args `running` for command `set_running`: invalid type: integer `1`, expected a "
            "boolean" },
        { "a boolean given as text", "main", "set_running", R"({"running":"true"})",
            "invalid args `running` for command `set_running`: invalid type: string \"true\", expected a "
            "boolean" },
        { "an unsigned integer with a fraction", "scanner", "scanner_activate", R"({"id":3.0})",
            "invalid args `id` for command `scanner_activate`: invalid type: floating point `3.0`, expected "
            "u64" },
        { "an unsigned integer with a sign", "scanner", "scanner_activate", R"({"id":-1})",
            "invalid args `id` for command `scanner_activate`: invalid value: integer `-1`, expected u64" },
        { "the first bad argument wins", "scanner", "scanner_choose", R"({"id":"a","index":"b"})",
            "invalid args `id` for command `scanner_choose`: invalid type: string \"a\", expected u64" },
        { "later arguments are read after earlier ones pass", "scanner", "scanner_choose", R"({"id":1})",
            "invalid args `index` for command `scanner_choose`: command scanner_choose missing required key "
            "index" },
        { "a payload that is no object has no members", "main", "get_map", "[1]",
            "invalid args `id` for command `get_map`: command get_map missing required key id" },
        { "a fourth number is needed for a rectangle", "scanner", "scanner_submit",
            R"({"id":1,"rect":[0,0,1]})",
            "invalid args `rect` for command `scanner_submit`: invalid length 3, expected an array of length "
            "4" },
        { "an asynchronous command answers from its task", "main", "market_refresh", R"({"mode":7})",
            "invalid args `mode` for command `market_refresh`: invalid type: integer `7`, expected a "
            "string" },
        { "an unsigned integer is taken", "scanner", "scanner_activate", R"({"id":3})",
            "Pinned result is no longer available." },
        { "an optional boolean may be null", "main", "obs_pair", R"({"renew":null})", "obs.network" },
        { "extra members are ignored", "main", "set_running", R"({"running":false,"other":1})", nullptr },
        { "a command without named arguments takes any payload", "main", "get_snapshot", "[1]", nullptr },
    };
    for (const auto& row : cases) {
        auto answer = call(row.label, row.command, Json::parse(row.arguments));
        if (row.answer)
            EXPECT_EQ(answer, std::unexpected(std::string(row.answer))) << row.why;
        else
            EXPECT_TRUE(answer.has_value()) << row.why << ": " << answer.error();
    }
}

// The scanner settings are an argument like any other: decoded first, with the head, so even a
// window the command refuses learns what is wrong with them.
TEST_F(Dispatcher, AMalformedScannerConfigGetsTheHeadBeforeTheWindowCheck)
{
    for (const char* label : { "main", "scanner" }) {
        auto answer = call(label, "scanner_configure", Json { { "config", Json { { "width", "wide" } } } });
        ASSERT_FALSE(answer) << label;
        EXPECT_TRUE(answer.error().starts_with("invalid args `config` for command `scanner_configure`: "))
            << label << ": " << answer.error();
        EXPECT_NE(answer.error().find("\"wide\""), std::string::npos) << label << ": " << answer.error();
    }
}

TEST_F(Dispatcher, ABytesPayloadHasNoValueForAnyKey)
{
    auto answer = page("main")->invoke_raw("get_map", std::vector<std::uint8_t> { 1, 2 });
    EXPECT_EQ(answer,
        std::unexpected(
            std::string("invalid args `id` for command `get_map`: command get_map expected a value "
                        "for key id but the IPC call used a bytes payload")));
    auto optional = page("main")->invoke_raw("retrieve_quests", std::vector<std::uint8_t> { 1 });
    EXPECT_EQ(optional,
        std::unexpected(
            std::string("invalid args `chooseFolder` for command `retrieve_quests`: command "
                        "retrieve_quests expected a value for key chooseFolder but the IPC call used "
                        "a bytes payload")));
}

TEST_F(Dispatcher, NamesThatAreNoCommandGetTheShellsAnswer)
{
    for (std::string name : { "Get_snapshot", "get_ma", "scanner_reviewer_connects", "get_snapshot " }) {
        EXPECT_EQ(call("main", name), std::unexpected("Command " + name + " not found")) << name;
    }
}

TEST_F(Dispatcher, APageOfAnotherOriginReachesNoCommand)
{
    page("main")->set_origin("https://example.com");
    EXPECT_EQ(call("main", "get_snapshot"),
        std::unexpected(std::string("Command get_snapshot not allowed from origin https://example.com")));
}

TEST_F(Dispatcher, AStateThatIsNotRegisteredIsNamed)
{
    shell_test::RunningApp bare { [](shell::Builder& builder) {
                                     builder.invoke_handler(commands::invoke_handler);
                                 },
        [](const shell::AppHandle& app) { (void)app.create_window(*app.context().window_config("main")); } };
    auto answer = bare.backend().page("main")->invoke_raw("get_snapshot", Json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("state() called before manage() for ")) << answer.error();
    EXPECT_NE(answer.error().find("engine::Engine"), std::string::npos) << answer.error();
}

}
