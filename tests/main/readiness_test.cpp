// Front-end readiness and the self-test report on a running shell: the round trips, the window
// styles and the program's exit are the test's own, so every step's order and answer shows.

#include "command_fixture.h"
#include "commands/readiness.h"
#include "groups/start.h"
#include "platform/desktop.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

namespace {

using main_test::Commands;

struct Readiness : Commands, ::testing::Test {
    test_support::TempFolder temp;
    std::filesystem::path report = temp / "report.json";
    commands::ReadyState ready;
    bool self_test = true;
    std::map<std::string, std::string, std::less<>> environment
        = { { "HARROWMERE_SMOKE_REPORT", report.string() } };
    std::vector<std::string> ran;
    std::map<std::string, Result<void>> answers;
    std::map<std::string, std::uint32_t> styles = {
        { "overlay",
            platform::kExTransparent | platform::kExNoActivate | platform::kExToolWindow
                | platform::kExLayered },
        { "tactical", platform::kExLayered },
    };
    std::vector<int> exits;

    commands::SelfTestRun run()
    {
        commands::SelfTestRun run;
        run.self_test = [this] { return self_test; };
        run.environment = [this](std::string_view name) -> std::optional<std::string> {
            auto found = environment.find(name);
            return found == environment.end() ? std::nullopt : std::optional(found->second);
        };
        auto step = [this](std::string name) -> Result<void> {
            ran.push_back(name);
            auto answer = answers.find(name);
            return answer == answers.end() ? Result<void>() : answer->second;
        };
        run.capture_pause = [step] { return step("capture pause"); };
        run.raid_reader = [step](const std::string& path) { return step("raid reader " + path); };
        run.group = [step](const std::string& server) { return step("group " + server); };
        // The headless windows' handles are numbered; the test knows which label each one has.
        run.extended_style = [this](const shell::NativeHandle& handle) {
            for (const auto& [label, bits] : styles) {
                auto window = running.app().get_window(label);
                if (window && window->native_handle()->value == handle.value)
                    return bits;
            }
            return std::uint32_t { 0 };
        };
        run.exit = [this](int status) { exits.push_back(status); };
        return run;
    }

    Result<void> ready_from(const std::string& label, bool transparent = true,
        std::optional<model::Settings> settings = std::nullopt)
    {
        auto window = running.app().get_window(label);
        EXPECT_TRUE(window.has_value()) << label;
        return commands::frontend_ready(
            run(), *window, ready, engine, transparent, settings.value_or(state().settings));
    }

    std::set<std::string> labels() { return *ready.labels.lock_taking_over(); }
    std::optional<std::string> written() { return test_support::read_file(report); }
};

TEST_F(Readiness, OutsideTheSelfTestEveryReportIsAnsweredNullAndNothingIsKept)
{
    self_test = false;
    model::Settings other = state().settings;
    other.mapId = "woods";
    for (const char* label : { "main", "overlay", "tactical" })
        EXPECT_TRUE(ready_from(label, false, other)) << label;
    EXPECT_TRUE(labels().empty());
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(written());
}

TEST_F(Readiness, RefusedReportsAreNotRecorded)
{
    model::Settings other = state().settings;
    other.mapId = "woods";
    struct Case {
        const char* why;
        const char* label;
        bool transparent;
        std::optional<model::Settings> settings;
        std::string answer;
    };
    for (const auto& c : {
             Case { "an opaque minimap page", "overlay", false, std::nullopt, "Minimap page root is opaque" },
             Case { "settings unlike the Engine's", "overlay", true, other,
                 "Window did not restore saved preferences" },
             Case { "settings unlike the Engine's from main", "main", true, other,
                 "Window did not restore saved preferences" },
         }) {
        EXPECT_EQ(ready_from(c.label, c.transparent, c.settings), std::unexpected(c.answer)) << c.why;
        EXPECT_TRUE(labels().empty()) << c.why;
    }
    EXPECT_TRUE(ready_from("main", false)) << "only the minimap page must be transparent";
    EXPECT_TRUE(ready_from("tactical", false));
    EXPECT_EQ(labels(), (std::set<std::string> { "main", "tactical" }));
    EXPECT_TRUE(ran.empty()) << "the overlay has not reported";
    EXPECT_FALSE(written());

    poison();
    EXPECT_EQ(ready_from("overlay"), std::unexpected(std::string("Smoke state lock failed")));
}

TEST_F(Readiness, TheThirdWindowRunsTheRoundTripsWritesTheReportAndEndsTheProgram)
{
    environment["HARROWMERE_OCR_SMOKE_PATH"] = "/shots/smoke.png";
    environment["HARROWMERE_GROUP_SMOKE_URL"] = "127.0.0.1:4000";
    change([](engine::Engine& engine) {
        engine.game_detected = true;
        engine.game_focused = false;
    });
    EXPECT_TRUE(ready_from("scanner", false)) << "any window may report";
    EXPECT_TRUE(ready_from("overlay"));
    EXPECT_TRUE(ready_from("main"));
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(ready_from("tactical"));
    EXPECT_EQ(ran,
        (std::vector<std::string> {
            "capture pause", "raid reader /shots/smoke.png", "group 127.0.0.1:4000" }));
    EXPECT_EQ(exits, std::vector<int> { 0 });
    EXPECT_EQ(written(),
        R"({
  "capturePauseRoundtrip": true,
  "captureRunning": false,
  "clickThrough": true,
  "gameDetected": true,
  "gameFocused": false,
  "groupRoundtrip": true,
  "layered": true,
  "mainReady": true,
  "noActivate": true,
  "overlayReady": true,
  "raidReaderRoundtrip": true,
  "settingsRestored": true,
  "tacticalInteractive": true,
  "tacticalReady": true,
  "toolWindow": true,
  "transparentRoot": true,
  "updaterEnabled": true,
  "version": "0.10.128"
})");
}

TEST_F(Readiness, WithoutTheirVariablesTheRaidAndGroupRoundTripsAreLeftOut)
{
    // A value that is not UTF-8 counts as no value.
    environment["HARROWMERE_GROUP_SMOKE_URL"] = "127.0.0.1:\xff";
    styles = { { "tactical", platform::kExNoActivate } };
    for (const char* label : { "main", "overlay", "tactical" })
        EXPECT_TRUE(ready_from(label)) << label;
    EXPECT_EQ(ran, std::vector<std::string> { "capture pause" });
    auto report = base::json::Value::parse(written().value_or("{}"));
    EXPECT_FALSE(report.contains("raidReaderRoundtrip"));
    EXPECT_FALSE(report.contains("groupRoundtrip"));
    for (const char* key : { "clickThrough", "noActivate", "toolWindow", "layered", "tacticalInteractive" })
        EXPECT_EQ(report[key], false) << key;
    EXPECT_EQ(exits, std::vector<int> { 0 });
}

TEST_F(Readiness, AFailedStepIsTheAnswerWritesNothingAndTheNextReportRunsAgain)
{
    environment["HARROWMERE_OCR_SMOKE_PATH"] = "/shots/smoke.png";
    environment["HARROWMERE_GROUP_SMOKE_URL"] = "127.0.0.1:4000";
    struct Case {
        const char* step;
        std::string answer;
        std::vector<std::string> ran;
    };
    for (const auto& c : {
             Case { "capture pause", "Capture pause roundtrip failed", { "capture pause" } },
             Case { "raid reader /shots/smoke.png", "Screenshot worker roundtrip failed",
                 { "capture pause", "raid reader /shots/smoke.png" } },
             Case { "group 127.0.0.1:4000", "group.unavailable",
                 { "capture pause", "raid reader /shots/smoke.png", "group 127.0.0.1:4000" } },
         }) {
        ran.clear();
        ready.labels.lock_taking_over()->clear();
        answers = { { c.step, std::unexpected(c.answer) } };
        for (const char* label : { "main", "overlay" })
            EXPECT_TRUE(ready_from(label));
        EXPECT_EQ(ready_from("tactical"), std::unexpected(c.answer)) << c.step;
        EXPECT_EQ(ran, c.ran) << c.step;
        EXPECT_FALSE(written()) << c.step;
        EXPECT_TRUE(exits.empty()) << c.step;
    }
    answers.clear();
    ran.clear();
    EXPECT_TRUE(ready_from("scanner")) << "the labels stay, so any later report runs the round trips again";
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_TRUE(written());
    EXPECT_EQ(exits, std::vector<int> { 0 });

    // A page that reports while the program ends starts nothing more.
    std::filesystem::remove(report);
    EXPECT_TRUE(ready_from("scanner-tags"));
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_FALSE(written());
    EXPECT_EQ(exits, std::vector<int> { 0 });
}

TEST_F(Readiness, AnUnusableReportPathOrAMissingWindowIsTheAnswerAndTheProgramRunsOn)
{
    environment.erase("HARROWMERE_SMOKE_REPORT");
    EXPECT_TRUE(ready_from("main"));
    EXPECT_TRUE(ready_from("overlay"));
    EXPECT_EQ(ready_from("tactical"), std::unexpected(std::string("environment variable not found")));
    environment["HARROWMERE_SMOKE_REPORT"] = "/tmp/r\xff\"e\\p\n";
    EXPECT_EQ(ready_from("main"),
        std::unexpected(
            std::string("environment variable was not valid unicode: \"/tmp/r\\xFF\\\"e\\\\p\\n\"")));
    environment["HARROWMERE_SMOKE_REPORT"] = (temp / "no-such-folder" / "report.json").string();
    auto unwritable = ready_from("main");
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().find("No such file or directory"), std::string::npos) << unwritable.error();
    EXPECT_FALSE(std::filesystem::exists(temp / "no-such-folder"));

    environment["HARROWMERE_SMOKE_REPORT"] = report.string();
    ASSERT_TRUE(running.app().get_window("tactical")->destroy());
    for (int i = 0; i < 200 && running.app().get_window("tactical"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ready_from("main"), std::unexpected(std::string("Tactical map missing")));
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(written());
    EXPECT_EQ(ran.size(), 4u) << "every report from the third on ran the capture pause";
}

TEST_F(Readiness, DiagnosticsAppendTheWindowsLineBesideTheReportOnlyInTheSelfTest)
{
    auto log = temp / "report.json.log";
    auto from = [&](const std::string& label, std::string_view message) {
        commands::frontend_diagnostic(run(), *running.app().get_window(label), message);
    };
    self_test = false;
    from("main", "not kept");
    EXPECT_FALSE(std::filesystem::exists(log));
    self_test = true;
    from("scanner", "card shown");
    from("overlay", "opaque: no");
    EXPECT_EQ(test_support::read_file(log), "scanner: card shown\noverlay: opaque: no\n");
    environment.clear();
    from("main", "no report, no log");
    EXPECT_EQ(test_support::read_file(log), "scanner: card shown\noverlay: opaque: no\n");
}

TEST_F(Readiness, OnlyTheMainPagesReportStartsTheLootPreparation)
{
    auto loot = running.app().try_state<loot::Loot>();
    ASSERT_TRUE(loot);
    auto started = [&] { return loot->shared()->preparation_started.load(); };
    auto report = base::json::Value::parse(R"({"transparentRoot":true,"settings":{}})");
    struct Case {
        const char* why;
        const char* label;
    };
    for (const auto& c : {
             Case { "the minimap loads beside the main window", "overlay" },
             Case { "the tactical map", "tactical" },
             Case { "the scanner", "scanner" },
             Case { "a window the command refuses", "scanner-pin-1" },
         }) {
        (void)call(c.label, "frontend_ready", report);
        EXPECT_FALSE(started()) << c.why;
        EXPECT_EQ(*loot_preparations, 0) << c.why;
    }
    EXPECT_EQ(call("main", "frontend_ready", report), shell::RawJson { "null" });
    EXPECT_TRUE(started());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (*loot_preparations == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(*loot_preparations, 1);
}

TEST(SelfTestFlag, CountsOnlyTheExactArgumentAnywhere)
{
    using Args = std::vector<std::string>;
    EXPECT_TRUE(commands::holds_self_test_flag(Args { "tollenbrook", "a", "--smoke-test" }));
    EXPECT_TRUE(commands::holds_self_test_flag(Args { "--smoke-test" }));
    EXPECT_FALSE(commands::holds_self_test_flag(
        Args { "tollenbrook", "--Smoke-test", "--smoke-test=1", " --smoke-test" }));
    auto own = commands::process_arguments();
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own.front().find("test_main"), std::string::npos) << own.front();
}

}
