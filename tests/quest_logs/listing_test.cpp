#include "base/unique_fd.h"
#include "environment.h"
#include "quest_log_fixture/fixture.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace {

using namespace quest_logs;
namespace fs = std::filesystem;
namespace fixture = quest_log_fixture;

TEST(LogKind, FileNames)
{
    const std::vector<std::pair<std::string, std::optional<bool>>> cases {
        { "2024.05.10_18-32-07_0.14.6.0 application.log", true },
        { "2024.05.10_18-32-07_0.14.6.0 application_000.log", true },
        { "Application_12.LOG", true },
        { "notifications_1.log", false },
        { "notifications.log", false },
        { "application_.log", std::nullopt },
        { "application_01a.log", std::nullopt },
        { "application.log.bak", std::nullopt },
        { "application.txt", std::nullopt },
        { "traces.log", std::nullopt },
        // Judged by what follows the last occurrence.
        { "application_1.log application.log", true },
        { "application.log application", std::nullopt },
        { "application notifications.log", false },
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(log_kind(name), kind) << name;
}

class Listing : public quest_logs_test::QuestLogTest {
protected:
    fs::path logs_root() const { return home / "game" / "Logs"; }

    // One game start with a profile in "regular" and one completed quest.
    void session_folder(
        std::string_view name, std::int64_t start, const std::string& quest = fixture::hex_id(5))
    {
        fixture::FolderOptions folder_options;
        folder_options.start = start;
        fixture::write_folder(logs_root() / name,
            { fixture::Session { "Regular", fixture::hex_id(9), "1", { { quest, 12 } } } }, folder_options);
    }

    Result<QuestLogReport> run() { return retrieve((home / "game").string(), options); }

    void SetUp() override
    {
        QuestLogTest::SetUp();
        m_catalogue = "{\"tasks\":[";
        for (int i = 1; i <= 5; ++i)
            m_catalogue += std::string(i > 1 ? "," : "") + "{\"id\":\"" + fixture::hex_id(i)
                + "\",\"variants\":{\"regular\":{},\"pve\":{}}}";
        m_catalogue += "]}";
        options.catalogue = m_catalogue;
    }

    std::string m_catalogue;
};

TEST_F(Listing, SearchFoldersGreatestNameFirstWithoutLinksOrRepeats)
{
    fs::create_directories(logs_root() / "log_2024.05.10");
    fs::create_directories(logs_root() / "log_2024.06.01");
    fs::create_directories(logs_root() / "LOG_2024.07.01" / "deeper");
    fs::create_directory_symlink(logs_root() / "log_2024.05.10", logs_root() / "log_2099.linked");
    test_support::write_file(logs_root() / "log_2030.file", "not a folder");
    auto result
        = search_folders({ logs_root(), logs_root() / "log_2024.05.10", logs_root() / "log_2024.05.10/" });
    EXPECT_FALSE(result.limited);
    EXPECT_THAT(result.folders,
        ::testing::ElementsAre(logs_root() / "log_2024.06.01", logs_root() / "log_2024.05.10", logs_root(),
            logs_root() / "LOG_2024.07.01"));
    std::set<std::string> seen;
    EXPECT_TRUE(keep_new_path(seen, "/Games/EFT/Logs"));
    EXPECT_FALSE(keep_new_path(seen, "/games/eft/LOGS"));
}

// Many small entries, made with plain system calls: the library's helpers are slow under the
// sanitizers at this count.
void make_folder(const fs::path& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }
void make_file(const fs::path& path, std::string_view text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

TEST_F(Listing, AtMostTwoThousandFoldersThoseWithTheGreatestNames)
{
    fs::create_directories(logs_root());
    for (int i = 0; i < 2100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "log_%04d", i);
        make_folder(logs_root() / name);
    }
    auto result = search_folders({ logs_root() });
    EXPECT_TRUE(result.limited);
    ASSERT_EQ(result.folders.size(), 2000u);
    EXPECT_TRUE(std::is_sorted(result.folders.begin(), result.folders.end(),
        [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); }));
    EXPECT_EQ(std::count(result.folders.begin(), result.folders.end(), logs_root()), 0)
        << "the root's own name sorts below every log_ folder";
}

TEST_F(Listing, FolderWithoutApplicationLogIsNotReadOrCounted)
{
    session_folder("log_1", 1715364000);
    test_support::write_file(logs_root() / "log_2" / "notifications.log", "2024-05-10 18:00:00.000|x\n");
    auto report = run();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->files, 2u);
}

// Pipes that carry a log's name have no writer: opening one for reading must not wait for one.
TEST_F(Listing, PipesNamedLikeLogsDoNotHoldTheRetrievalUp)
{
    session_folder("log_1", 1715364000, fixture::hex_id(1));
    const std::vector<fs::path> pipes
        = { logs_root() / "log_1" / "application_007.log", logs_root() / "log_1" / "notifications_3.log" };
    for (const auto& pipe : pipes)
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;

    auto retrieval = std::async(std::launch::async, [&] { return run(); });
    const bool on_its_own = retrieval.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(on_its_own) << "the retrieval waited for a writer on a pipe";
    bool ended = on_its_own;
    // A reader stuck in open is let go by a writer that comes and goes, so the test can end.
    for (int round = 0; !ended && round < 100; ++round) {
        for (const auto& pipe : pipes) {
            base::UniqueFd writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        ended = retrieval.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    }
    ASSERT_TRUE(ended);
    auto report = retrieval.get();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->files, 4u);
    ASSERT_EQ(report->modes.size(), 1u);
    EXPECT_THAT(report->modes[0].completed, ::testing::ElementsAre(fixture::hex_id(1)));
}

TEST_F(Listing, OversizedApplicationLogDropsItsWholeFolder)
{
    session_folder("log_1", 1715364000, fixture::hex_id(1));
    session_folder("log_2", 1715464000, fixture::hex_id(2));
    // Sparse: 40 MiB by its status without writing them.
    auto big = logs_root() / "log_2" / "application_000.log";
    test_support::write_file(big, "");
    fs::resize_file(big, 40u << 20);
    auto report = run();
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->limited);
    EXPECT_EQ(report->files, 5u);
    ASSERT_EQ(report->modes.size(), 1u);
    ASSERT_EQ(report->modes[0].events.size(), 1u);
    EXPECT_EQ(report->modes[0].events[0].id, fixture::hex_id(1));
}

TEST_F(Listing, OversizedLineInANotificationsLogKeepsTheFolderButIsLimited)
{
    fixture::FolderOptions folder_options;
    folder_options.oversized_line = true;
    fixture::write_folder(logs_root() / "log_1",
        { fixture::Session { "PVE", fixture::hex_id(9), "1", { { fixture::hex_id(3), 10 } } } },
        folder_options);
    auto report = run();
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->limited);
    ASSERT_EQ(report->modes.size(), 1u);
    EXPECT_THAT(report->modes[0].active, ::testing::ElementsAre(fixture::hex_id(3)));
}

// Puts other bytes of the same length into a file and gives it back its modification time: only its
// change time tells.
void replace_keeping_status(const fs::path& path, std::string_view from, std::string_view to)
{
    struct stat before { };
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto text = test_support::read_file(path).value();
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(from.size(), to.size());
    text.replace(at, from.size(), to);
    test_support::write_file(path, text);
    timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(Listing, SecondRetrievalTakesUnchangedFilesFromTheCache)
{
    session_folder("log_1", 1715364000, fixture::hex_id(1));
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(parse_cache_counts().files, 2u);
    EXPECT_EQ(parse_cache_counts().hits, 0u);
    auto second = run();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(parse_cache_counts().hits, 2u) << "unchanged files are read again";

    // Other bytes of the same size and modification time, in place and moved over the log.
    auto notes = *std::find_if(fs::directory_iterator(logs_root() / "log_1"), fs::directory_iterator(),
        [](const auto& e) { return e.path().string().ends_with("notifications.log"); });
    replace_keeping_status(notes.path(), fixture::hex_id(1), fixture::hex_id(2));
    auto third = run();
    ASSERT_TRUE(third) << third.error();
    ASSERT_EQ(third->modes.size(), 1u);
    EXPECT_THAT(third->modes[0].completed, ::testing::ElementsAre(fixture::hex_id(2)))
        << "a log rewritten with its size and time kept was served from the cache";
    auto copy = notes.path();
    copy += ".new";
    fs::copy_file(notes.path(), copy);
    replace_keeping_status(copy, fixture::hex_id(2), fixture::hex_id(3));
    struct stat original { };
    ASSERT_EQ(::stat(notes.path().c_str(), &original), 0);
    timespec times[2] = { original.st_atim, original.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    fs::rename(copy, notes.path());
    auto fourth = run();
    ASSERT_TRUE(fourth) << fourth.error();
    ASSERT_EQ(fourth->modes.size(), 1u);
    EXPECT_THAT(fourth->modes[0].completed, ::testing::ElementsAre(fixture::hex_id(3)))
        << "a log replaced by one of the same size and time was served from the cache";

    // A log that grew is read again.
    std::ofstream(notes.path(), std::ios::app) << "\n";
    auto fifth = run();
    ASSERT_TRUE(fifth) << fifth.error();
    ASSERT_EQ(fifth->modes.size(), 1u);
    EXPECT_THAT(fifth->modes[0].completed, ::testing::ElementsAre(fixture::hex_id(3)));
    EXPECT_EQ(fifth->files, first->files);
}

// A log read for the first time since it was written keeps its access time, and so does its
// folder: updating them costs a journal write each, which on a busy disk held the first retrieval
// of a year of logs several times as long as the reading.
TEST_F(Listing, ReadingLeavesTheAccessTimesOfLogsAndFoldersAlone)
{
    session_folder("log_1", 1715364000);
    session_folder("log_2", 1715450400);
    // An access time before the modification time is what a first read after a write updates.
    std::vector<fs::path> paths;
    for (const auto& folder : fs::directory_iterator(logs_root())) {
        paths.push_back(folder.path());
        for (const auto& file : fs::directory_iterator(folder.path()))
            paths.push_back(file.path());
    }
    ASSERT_EQ(paths.size(), 6u);
    auto access_time = [](const fs::path& path) {
        struct stat status { };
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return status.st_atim.tv_sec;
    };
    for (const auto& path : paths) {
        timespec times[2] = { { 1'000'000'000, 0 }, { 1'700'000'000, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    auto report = run();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->files, 4u);
    for (const auto& path : paths)
        EXPECT_EQ(access_time(path), 1'000'000'000) << path << " had its access time updated";
}

// Entries of one stamp and kind are taken in the order the folder's files give them. A file added
// before a cached one moves the cached file's entries back; a warm report is the cold one.
TEST_F(Listing, AWarmReportIsTheColdReport)
{
    session_folder("log_1", 1715364000, fixture::hex_id(1));
    auto notes = *std::find_if(fs::directory_iterator(logs_root() / "log_1"), fs::directory_iterator(),
        [](const auto& e) { return e.path().string().ends_with(" notifications.log"); });
    ASSERT_TRUE(run());

    // A notifications log that sorts before it: other quests at the same moment, then the quest
    // failed at the moment the cached log completes it.
    const std::string completed = test_support::read_file(notes.path()).value();
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    std::string earlier;
    for (int other = 2; other <= 5; ++other)
        earlier += with(completed, fixture::hex_id(1), fixture::hex_id(other));
    earlier += with(with(completed, "\"type\": 12", "\"type\": 11"), "successMessageText", "failMessageText");
    test_support::write_file(logs_root() / "log_1" / "0 notifications.log", earlier);

    auto warm = run();
    ASSERT_TRUE(warm) << warm.error();
    EXPECT_GT(parse_cache_counts().hits, 0u);
    clear_parse_cache();
    auto cold = run();
    ASSERT_TRUE(cold) << cold.error();
    ASSERT_EQ(cold->modes.size(), 1u);
    EXPECT_THAT(cold->modes[0].completed, ::testing::Contains(fixture::hex_id(1)))
        << "the later file's entry comes last";
    EXPECT_EQ(*warm, *cold);
}

TEST_F(Listing, FullCacheKeepsTheNewestFiles)
{
    fs::create_directories(logs_root() / "log_1");
    auto profile_log = [&](const fs::path& path, std::string_view day, std::int64_t modified) {
        test_support::write_file(path,
            "2024-05-10 18:00:00.000|Session mode: PVE\n" + std::string(day)
                + " 18:00:01.000|SelectProfile ProfileId:" + fixture::hex_id(9) + " AccountId:1\n");
        timespec times[2] = { { modified, 0 }, { modified, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    for (int i = 0; i < 256; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "application_%03d.log", i);
        profile_log(logs_root() / "log_1" / name, "2024-05-10", 1'700'000'000 + i);
    }
    ASSERT_TRUE(run());
    EXPECT_EQ(parse_cache_counts().files, 256u);

    // Older than every cached file: read, but not kept.
    auto older = logs_root() / "log_1" / "application.log";
    profile_log(older, "2024-05-20", 1'600'000'000);
    auto second = run();
    ASSERT_TRUE(second && second->modes.size() == 1);
    EXPECT_EQ(second->modes[0].observedAt, "2024-05-20 18:00:01.000");
    EXPECT_EQ(parse_cache_counts().files, 256u);
    EXPECT_FALSE(parse_cache_holds(older)) << "the older file was cached";

    // Newer than every cached file: evicts the oldest and is kept.
    auto newer = logs_root() / "log_1" / "application_999.log";
    profile_log(newer, "2024-05-22", 1'800'000'000);
    ASSERT_TRUE(run());
    EXPECT_EQ(parse_cache_counts().files, 256u);
    EXPECT_TRUE(parse_cache_holds(newer)) << "the newer file was not cached";
    EXPECT_FALSE(parse_cache_holds(logs_root() / "log_1" / "application_000.log")) << "the oldest stayed";
}

TEST_F(Listing, AtMostFourThousandFilesAreTakenUp)
{
    fs::create_directories(logs_root());
    for (int i = 0; i < 2100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "log_%04d", i);
        make_folder(logs_root() / name);
        make_file(logs_root() / name / "application.log", "2024-05-10 18:00:00.000|Session mode: PVE\n");
        make_file(logs_root() / name / "notifications.log", "2024-05-10 18:00:00.000|x\n");
    }
    auto report = run();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->files, 4000u);
    EXPECT_TRUE(report->limited);
}

TEST_F(Listing, ByteBudgetStopsTheReading)
{
    // 17 sparse logs of 32 MiB: the first 16 use up the 512 MiB, the last is never taken up.
    for (int i = 0; i < 17; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "log_%02d", i);
        auto path = logs_root() / name / "application.log";
        test_support::write_file(path, "");
        fs::resize_file(path, kMaxFileBytes);
    }
    auto report = run();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->files, 16u);
    EXPECT_TRUE(report->limited);
}

TEST_F(Listing, TimeBudgetCoversDiscovery)
{
    session_folder("log_1", 1715364000);
    options.time_limit = std::chrono::milliseconds(1);
    options.sources.running_game_folder = []() -> std::optional<fs::path> {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::nullopt;
    };
    EXPECT_EQ(retrieve(std::nullopt, options).error(), "quests.logsNotFound");
    test_support::write_file(app_data() / "quest-log-folder.json", "\"" + (home / "game").string() + "\"");
    EXPECT_EQ(retrieve(std::nullopt, options).error(), "quests.logsNotFound");
    options.time_limit = std::chrono::seconds(30);
    EXPECT_TRUE(retrieve(std::nullopt, options));
}

}
