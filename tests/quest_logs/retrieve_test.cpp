#include "client_control/policy.h"
#include "environment.h"
#include "log_files.h"
#include "quest_log_fixture/fixture.h"
#include "support/file_size_limit.h"

#include <gmock/gmock.h>

#include <future>
#include <latch>
#include <thread>

namespace {

using namespace quest_logs;
using quest_logs_test::notification;
namespace fixture = quest_log_fixture;

const std::string kQuestA = "5936d90786f7742b1420ba5b";
const std::string kQuestB = "59674eb386f774539f14813a";
const std::string kQuestC = "5ac23c6186f7741247042bad";
const std::string kProfile = "5f8d2c1a9b3e4f6a7c8d9e0f";
const std::string kOtherProfile = "60aa00bb11cc22dd33ee44ff";

// A catalogue in which A and B exist in every mode and C only in "pve".
constexpr std::string_view kCatalogue = R"({"tasks":[
  {"id":"5936d90786f7742b1420ba5b","variants":{"regular":{},"pve":{},"pvp-season":{}}},
  {"id":"59674eb386f774539f14813a","variants":{"regular":{},"pve":{},"pvp-season":{}}},
  {"id":"5ac23c6186f7741247042bad","variants":{"pve":{}}},
  {"id":7,"variants":{"regular":{}}}]})";

std::string app_line(std::string_view stamp, std::string_view text)
{
    return std::string(stamp) + "|0.14.6.0|Info|application|" + std::string(text) + "\n";
}

std::string mode(std::string_view stamp, std::string_view word)
{
    return app_line(stamp, "Session mode: " + std::string(word));
}

std::string profile(
    std::string_view stamp, std::string_view id = kProfile, std::string_view account = "1234567")
{
    return app_line(
        stamp, "SelectProfile ProfileId:" + std::string(id) + " AccountId:" + std::string(account));
}

std::string quest(std::string_view stamp, std::string_view id, int type)
{
    return notification(stamp,
        R"({"message":{"type":)" + std::to_string(type) + R"(,"templateId":")" + std::string(id)
            + R"( x"}})");
}

class Retrieve : public quest_logs_test::QuestLogTest {
protected:
    void SetUp() override
    {
        QuestLogTest::SetUp();
        options.catalogue = kCatalogue;
    }

    std::filesystem::path logs(
        std::string_view folder, std::string_view application, std::string_view notifications = {})
    {
        auto path = home / "game" / "Logs" / folder;
        test_support::write_file(path / "application.log", application);
        if (!notifications.empty())
            test_support::write_file(path / "notifications.log", notifications);
        return path;
    }

    QuestLogReport run(std::optional<std::string> folder = std::nullopt)
    {
        if (!folder)
            folder = (home / "game").string();
        auto report = retrieve(folder, options);
        EXPECT_TRUE(report) << report.error();
        return report.value_or(QuestLogReport {});
    }

    const QuestLogMode* find_mode(const QuestLogReport& report, std::string_view name)
    {
        for (const auto& m : report.modes)
            if (m.mode == name)
                return &m;
        return nullptr;
    }
};

TEST_F(Retrieve, StartedFailedAndStartedAgainIsActiveWithTheResetTime)
{
    logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"),
        quest("2024-05-10 18:00:00.000", kQuestA, 10) + quest("2024-05-10 19:00:00.000", kQuestA, 11)
            + quest("2024-05-11 10:00:00.000", kQuestA, 10) + quest("2024-05-10 18:30:00.000", kQuestB, 12));
    auto report = run();
    ASSERT_EQ(report.modes.size(), 1u);
    const auto& regular = report.modes[0];
    EXPECT_EQ(regular.mode, "regular");
    EXPECT_EQ(regular.profile, kProfile);
    EXPECT_EQ(regular.observedAt, "2024-05-10 17:00:01.000");
    EXPECT_THAT(regular.active, ::testing::ElementsAre(kQuestA));
    EXPECT_THAT(regular.completed, ::testing::ElementsAre(kQuestB));
    ASSERT_EQ(regular.events.size(), 2u);
    EXPECT_EQ(regular.events[0],
        (QuestLogEvent { kQuestA, "2024-05-11 10:00:00.000", 10, "2024-05-10 19:00:00.000" }));
    EXPECT_EQ(regular.events[1], (QuestLogEvent { kQuestB, "2024-05-10 18:30:00.000", 12, std::nullopt }));
    EXPECT_EQ(report.files, 2u);
    EXPECT_FALSE(report.limited);
    EXPECT_EQ(report.unknown, 0u);
}

TEST_F(Retrieve, ReportJsonKeepsItsKeyOrderAndNullResetTimes)
{
    logs("log_1", mode("2024-05-10 17:00:00.000", "PVE") + profile("2024-05-10 17:00:01.000"),
        quest("2024-05-10 18:00:00.000", kQuestA, 12));
    auto text = retrieve_quests(std::nullopt, nullptr, [&] {
        auto o = options;
        test_support::write_file(
            app_data() / "quest-log-folder.json", "\"" + (home / "game").string() + "\"");
        return o;
    }());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
        R"({"modes":[{"mode":"pve","profile":")" + kProfile
            + R"(","observedAt":"2024-05-10 17:00:01.000","active":[],"completed":[")" + kQuestA
            + R"("],"failed":[],"events":[{"id":")" + kQuestA
            + R"(","at":"2024-05-10 18:00:00.000","status":12,"resetAt":null}]}],"files":2,"limited":false,"unknown":0})");
}

TEST_F(Retrieve, CompletedStaysCompletedAgainstAnOlderStartFromAnotherFile)
{
    auto folder
        = logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"),
            quest("2024-05-10 19:00:00.000", kQuestA, 12));
    test_support::write_file(folder / "notifications_1.log", quest("2024-05-10 18:00:00.000", kQuestA, 10));
    auto report = run();
    ASSERT_EQ(report.modes.size(), 1u);
    EXPECT_THAT(report.modes[0].completed, ::testing::ElementsAre(kQuestA));
    EXPECT_EQ(report.files, 3u);
}

TEST_F(Retrieve, SameStampTheLaterLineDecides)
{
    logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"),
        quest("2024-05-10 19:00:00.000", kQuestA, 12) + quest("2024-05-10 19:00:00.000", kQuestA, 11));
    auto report = run();
    ASSERT_EQ(report.modes.size(), 1u);
    EXPECT_THAT(report.modes[0].failed, ::testing::ElementsAre(kQuestA));
}

TEST_F(Retrieve, ModeLineClearsTheProfileAndAppliesBeforeAProfileOfTheSameStamp)
{
    // profile, then mode: the quest messages that follow have no profile.
    logs("log_1", profile("2024-05-10 17:00:00.000") + mode("2024-05-10 17:00:01.000", "Regular"),
        quest("2024-05-10 18:00:00.000", kQuestA, 12));
    // the same stamp for mode and profile: the mode applies first.
    logs("log_2", profile("2024-05-12 17:00:00.000", kProfile) + mode("2024-05-12 17:00:00.000", "PVE"),
        quest("2024-05-12 18:00:00.000", kQuestB, 12));
    auto report = run();
    ASSERT_EQ(report.modes.size(), 1u);
    EXPECT_EQ(report.modes[0].mode, "pve");
    EXPECT_THAT(report.modes[0].completed, ::testing::ElementsAre(kQuestB));
}

TEST_F(Retrieve, UnrecognisedModeWordIgnoresWhatFollowsUntilTheNextModeLine)
{
    logs("log_1",
        mode("2024-05-10 17:00:00.000", "arena") + profile("2024-05-10 17:00:01.000")
            + mode("2024-05-10 20:00:00.000", "Regular") + profile("2024-05-10 20:00:01.000"),
        quest("2024-05-10 18:00:00.000", kQuestA, 12) + quest("2024-05-10 21:00:00.000", kQuestB, 10));
    auto report = run();
    ASSERT_EQ(report.modes.size(), 1u);
    EXPECT_EQ(report.modes[0].observedAt, "2024-05-10 20:00:01.000");
    EXPECT_TRUE(report.modes[0].completed.empty());
    EXPECT_THAT(report.modes[0].active, ::testing::ElementsAre(kQuestB));
}

TEST_F(Retrieve, OnlyTheMostRecentAccountIsReportedAndItsNewestProfilePerMode)
{
    logs("log_1",
        mode("2024-05-10 17:00:00.000", "PVE") + profile("2024-05-10 17:00:01.000", kOtherProfile, "999")
            + mode("2024-05-11 17:00:00.000", "Regular") + profile("2024-05-11 17:00:01.000", kOtherProfile)
            + mode("2024-05-12 17:00:00.000", "Regular") + profile("2024-05-12 17:00:01.000", kProfile),
        quest("2024-05-10 18:00:00.000", kQuestA, 12) + quest("2024-05-11 18:00:00.000", kQuestA, 10)
            + quest("2024-05-12 18:00:00.000", kQuestB, 10));
    auto report = run();
    ASSERT_EQ(report.modes.size(), 1u) << "the pve mode belongs to the other account";
    EXPECT_EQ(report.modes[0].profile, kProfile);
    EXPECT_THAT(report.modes[0].active, ::testing::ElementsAre(kQuestB));
}

TEST_F(Retrieve, QuestsWithoutAVariantOfTheirModeAreCountedUnknown)
{
    logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"),
        quest("2024-05-10 18:00:00.000", kQuestC, 10) + quest("2024-05-10 18:00:01.000", kQuestA, 10)
            + quest("2024-05-10 18:00:02.000", "ffffffffffffffffffffffff", 10));
    auto report = run();
    ASSERT_EQ(report.modes.size(), 1u);
    EXPECT_THAT(report.modes[0].active, ::testing::ElementsAre(kQuestA));
    EXPECT_EQ(report.unknown, 2u);
}

TEST_F(Retrieve, LogsWithoutProfileLinesGiveNoModesButCountTheirFiles)
{
    logs("log_1", app_line("2024-05-10 17:00:00.000", "nothing to see"),
        quest("2024-05-10 18:00:00.000", kQuestA, 10));
    auto report = run();
    EXPECT_TRUE(report.modes.empty());
    EXPECT_EQ(report.files, 2u);
}

TEST_F(Retrieve, ErrorTexts)
{
    EXPECT_EQ(retrieve((home / "missing").string(), options).error(), "quests.logsNotFound");
    EXPECT_FALSE(std::filesystem::exists(app_data() / "quest-log-folder.json"));
    EXPECT_EQ(retrieve(std::string(4097, 'a'), options).error(), "quests.logsNotFound");
    // A folder that exists but holds no log file.
    std::filesystem::create_directories(home / "empty");
    EXPECT_EQ(retrieve((home / "empty").string(), options).error(), "quests.logsNotFound");
    // No folder chosen and nothing to be found below this home.
    EXPECT_EQ(retrieve(std::nullopt, options).error(), "quests.logsNotFound");

    logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"));
    auto broken = options;
    broken.catalogue = "{\"tasks\":[";
    EXPECT_EQ(retrieve((home / "game").string(), broken).error(), "quests.logsUnavailable");
    broken.catalogue = "{\"tasks\":{}}";
    EXPECT_EQ(retrieve((home / "game").string(), broken).error(), "quests.logsUnavailable");

    test_support::ScopedEnvironment no_home("HOME", std::nullopt);
    test_support::ScopedEnvironment no_config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(retrieve((home / "game").string(), options).error(), "quests.logsUnavailable");
}

TEST_F(Retrieve, ChosenFolderIsRememberedAndUsedByLaterCallsWithoutOne)
{
    logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"));
    run((home / "game").string());
    auto stored = test_support::read_file(app_data() / "quest-log-folder.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "\"" + (home / "game").string() + "\"");
    auto again = retrieve(std::nullopt, options);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->modes.size(), 1u);
}

TEST_F(Retrieve, RememberingFailsTheRetrieval)
{
    logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"));
    // A full disk: the remembered folder cannot be written.
    test_support::FileSizeLimit full(0);
    ASSERT_TRUE(full.set());
    EXPECT_EQ(retrieve((home / "game").string(), options).error(), "quests.logsUnavailable");
}

TEST_F(Retrieve, SwitchedOffFeatureReadsNothing)
{
    client_control::Policy policy;
    policy.revision = 1'000'000;
    policy.features["questSync"] = false;
    client_control::apply({}, std::nullopt, policy);
    logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"));
    EXPECT_EQ(
        retrieve((home / "game").string(), options).error(), "This feature is temporarily unavailable.");
    EXPECT_EQ(parse_cache_counts().files, 0u);
    // The picker comes first all the same, and a cancel is still a cancel.
    int picked = 0;
    auto cancel = [&](std::string_view) -> std::optional<std::filesystem::path> {
        ++picked;
        return std::nullopt;
    };
    EXPECT_EQ(retrieve_quests(true, cancel, options).value(), "null");
    EXPECT_EQ(picked, 1);
    auto choose = [&](std::string_view) -> std::optional<std::filesystem::path> { return home / "game"; };
    EXPECT_EQ(retrieve_quests(true, choose, options).error(), "This feature is temporarily unavailable.");
    policy.revision = 1'000'001;
    policy.features["questSync"] = true;
    client_control::apply({}, std::nullopt, policy);
    EXPECT_TRUE(retrieve((home / "game").string(), options));
}

TEST_F(Retrieve, SecondCallWhileTheFirstRunsIsBusy)
{
    logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"));
    std::latch entered(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    auto blocking = options;
    blocking.sources.running_game_folder = [&]() -> std::optional<std::filesystem::path> {
        entered.count_down();
        released.wait();
        throw std::runtime_error("the first call ends in an error");
    };
    std::thread first([&] { EXPECT_EQ(retrieve(std::nullopt, blocking).error(), "quests.logsUnavailable"); });
    entered.wait();
    EXPECT_EQ(retrieve((home / "game").string(), options).error(), "quests.logsBusy");
    release.set_value();
    first.join();
    EXPECT_TRUE(retrieve((home / "game").string(), options));
}

TEST_F(Retrieve, CommandShowsThePickerOnlyWhenAsked)
{
    logs("log_1", mode("2024-05-10 17:00:00.000", "Regular") + profile("2024-05-10 17:00:01.000"));
    std::vector<std::string> titles;
    auto choose = [&](std::string_view title) -> std::optional<std::filesystem::path> {
        titles.emplace_back(title);
        return home / "game";
    };
    auto answer = retrieve_quests(true, choose, options);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_THAT(titles, ::testing::ElementsAre("Tarkov Logs folder"));
    EXPECT_TRUE(std::filesystem::exists(app_data() / "quest-log-folder.json"));
    // Without "chooseFolder" no picker is shown and the remembered folder is used.
    EXPECT_TRUE(retrieve_quests(std::nullopt, choose, options));
    EXPECT_TRUE(retrieve_quests(false, choose, options));
    EXPECT_EQ(titles.size(), 1u);
}

TEST_F(Retrieve, GeneratedFoldersWithFaultsGiveTheReportPerModeAccountAndProfile)
{
    auto logs_folder = home / "game" / "Logs";
    auto regular = fixture::Session { "Regular", kProfile, "1234567", { { kQuestA, 10 }, { kQuestB, 12 } } };
    auto pve = fixture::Session { "PVE", kOtherProfile, "1234567", { { kQuestC, 12 }, { kQuestA, 11 } } };
    auto season = fixture::Session { "szn", kProfile, "1234567", { { kQuestA, 12 } } };
    fixture::FolderOptions first;
    first.faults = true;
    first.rotated_parts = 2;
    fixture::write_folder(logs_folder / fixture::folder_name(first.start), { regular, pve }, first);
    fixture::FolderOptions second;
    second.start = first.start + 86'400;
    second.faults = true;
    fixture::write_folder(logs_folder / fixture::folder_name(second.start), { season }, second);

    auto report = run();
    ASSERT_EQ(report.modes.size(), 3u);
    EXPECT_EQ(report.modes[0].mode, "regular");
    EXPECT_THAT(report.modes[0].active, ::testing::ElementsAre(kQuestA));
    EXPECT_THAT(report.modes[0].completed, ::testing::ElementsAre(kQuestB));
    EXPECT_EQ(report.modes[1].mode, "pve");
    EXPECT_EQ(report.modes[1].profile, kOtherProfile);
    EXPECT_THAT(report.modes[1].completed, ::testing::ElementsAre(kQuestC));
    EXPECT_THAT(report.modes[1].failed, ::testing::ElementsAre(kQuestA));
    EXPECT_EQ(report.modes[2].mode, "pvp-season");
    EXPECT_THAT(report.modes[2].completed, ::testing::ElementsAre(kQuestA));
    EXPECT_EQ(report.files, 6u);
    EXPECT_FALSE(report.limited);
}

}
