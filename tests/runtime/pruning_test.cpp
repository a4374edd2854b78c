#include "loop_fixture.h"

#include "runtime/screenshots.h"
#include "support/requirements.h"
#include "support/unprivileged.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using runtime_test::LoopFixture;
using runtime_test::set_modified;
using runtime_test::shot_name;

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kT0 = 1'700'000'000'000;

std::size_t count_files(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

runtime::PruneRecord record_of(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return { path, static_cast<std::uint64_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec };
}

}

class Pruning : public LoopFixture {
protected:
    // 25 screenshots arrive one second apart while tracking runs.
    std::vector<std::filesystem::path> arrive_25()
    {
        std::vector<std::filesystem::path> paths;
        for (int i = 0; i < 25; ++i)
            paths.push_back(arrive(shot_name(i), kT0 + 1000 * static_cast<std::uint64_t>(i)));
        EXPECT_TRUE(
            pass_until([&] { return with_engine([](engine::Engine& e) { return e.capture_count; }) == 25; }));
        pass(1100ms);
        return paths;
    }
};

TEST_F(Pruning, KeepsTheTenNewestArrivalsAndEverythingElse)
{
    // The user's own screenshots from before tracking, older than every arrival.
    std::vector<std::filesystem::path> own;
    for (int i = 0; i < 3; ++i) {
        own.push_back(shots / shot_name(100 + i));
        test_support::write_file(own.back(), "mine");
        set_modified(own.back(), kT0 - 100'000);
    }
    for (int i = 0; i < 5; ++i)
        test_support::write_file(shots / ("other-" + std::to_string(i) + ".png"), "x");
    start();
    set_running(true);
    pass();
    auto arrived = arrive_25();

    for (int i = 0; i < 15; ++i)
        EXPECT_FALSE(std::filesystem::exists(arrived[i])) << i;
    for (int i = 15; i < 25; ++i)
        EXPECT_TRUE(std::filesystem::exists(arrived[i])) << i;
    for (const auto& path : own)
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(count_files(shots), 10u + 3u + 5u);
    EXPECT_EQ(loop->watch().known.size(), 10u + 3u) << "deleted files are forgotten";
}

// Stopping and starting tracking restarts the watch; what earlier runs left is pruned in the next
// one, while the user's screenshots from before the first run stay through all of them.
TEST_F(Pruning, EveryTrackingRunPrunesWhatTheRunsBeforeLeft)
{
    auto own = shots / shot_name(100);
    test_support::write_file(own, "mine");
    set_modified(own, kT0 - 100'000);
    start();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        set_running(true);
        pass();
        for (int i = 0; i < 15; ++i) {
            int n = 15 * run + i;
            arrive(shot_name(n), kT0 + 1000 * static_cast<std::uint64_t>(n));
        }
        auto counted = static_cast<std::uint64_t>(15 * (run + 1));
        ASSERT_TRUE(pass_until(
            [&] { return with_engine([](engine::Engine& e) { return e.capture_count; }) == counted; }));
        ASSERT_TRUE(pass_until([&] { return count_files(shots) == 10u + 1u; })) << count_files(shots);
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(std::filesystem::exists(shots / shot_name(15 * run + 5 + i))) << i;
        EXPECT_TRUE(std::filesystem::exists(own));
        set_running(false);
        pass();
    }
}

// The start-up sets the switch back on, so an "off" honoured here would last until the next start.
TEST_F(Pruning, TheCleanupSwitchIsNotRead)
{
    with_engine([](engine::Engine& e) { e.settings.cleanup = false; });
    start();
    set_running(true);
    pass();
    arrive_25();
    EXPECT_EQ(count_files(shots), 10u);
}

// A new loop over the same arrivals file is what a new start of the program sees: the arrivals of
// the run before are still prunable, a file changed since is the user's, and without the file
// every survivor would be taken for the user's own.
TEST_F(Pruning, ArrivalsOfAnEarlierRunArePrunedByTheNext)
{
    const auto file = staging / "arrivals" / "screenshot-arrivals.json";
    arrivals_file = file;
    start();
    set_running(true);
    pass();
    for (int i = 0; i < 15; ++i)
        arrive(shot_name(i), kT0 + 1000 * static_cast<std::uint64_t>(i));
    ASSERT_TRUE(pass_until([&] { return count_files(shots) == 10u; })) << count_files(shots);
    ASSERT_TRUE(std::filesystem::exists(file));

    // The oldest survivor is edited between the runs.
    const auto edited = shots / shot_name(5);
    test_support::write_file(edited, "edited");
    set_modified(edited, kT0 + 5000);
    start();
    set_running(true);
    pass();
    for (int i = 15; i < 18; ++i)
        arrive(shot_name(i), kT0 + 1000 * static_cast<std::uint64_t>(i));
    ASSERT_TRUE(pass_until([&] { return count_files(shots) == 11u; })) << count_files(shots);
    EXPECT_TRUE(std::filesystem::exists(edited));
    for (int i = 6; i < 8; ++i)
        EXPECT_FALSE(std::filesystem::exists(shots / shot_name(i))) << i;
    for (int i = 8; i < 18; ++i)
        EXPECT_TRUE(std::filesystem::exists(shots / shot_name(i))) << i;
}

// Watching another folder for a while leaves the first one's arrivals prunable, and nothing is kept
// per switch: each folder holds its 10 newest arrivals and the user's own file after every round.
TEST_F(Pruning, ArrivalsOfAFolderWatchedAgainAreStillPrunedAndNothingGrowsPerSwitch)
{
    const auto other = home / "other";
    std::filesystem::create_directories(other);
    for (const auto& folder : { shots, other }) {
        test_support::write_file(folder / shot_name(999), "mine");
        set_modified(folder / shot_name(999), kT0 - 100'000);
    }
    arrivals_file = staging / "arrivals" / "screenshot-arrivals.json";
    start();
    set_running(true);
    pass();
    int serial = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto& folder : { shots, other }) {
            SCOPED_TRACE("round " + std::to_string(round) + " in " + folder.filename().string());
            with_engine([&](engine::Engine& e) {
                e.settings.folder = folder.string();
                ++e.revision;
            });
            pass();
            for (int i = 0; i < 12; ++i, ++serial) {
                auto made = staging / shot_name(serial);
                test_support::write_file(made, "png");
                set_modified(made, kT0 + 1000 * static_cast<std::uint64_t>(serial));
                std::filesystem::rename(made, folder / shot_name(serial));
            }
            ASSERT_TRUE(pass_until([&] { return count_files(folder) == 10u + 1u; })) << count_files(folder);
            EXPECT_TRUE(std::filesystem::exists(folder / shot_name(999)));
            EXPECT_LE(loop->watch().arrived.size(), 10u);
            EXPECT_LE(loop->watch().other_folders.size(), 1u);
        }
    }
    // A new start takes the first folder's arrivals back from the file, though the other was
    // watched last.
    with_engine([&](engine::Engine& e) { e.settings.folder = shots.string(); });
    start();
    set_running(true);
    pass();
    for (int i = 0; i < 3; ++i, ++serial)
        arrive(shot_name(serial), kT0 + 1000 * static_cast<std::uint64_t>(serial));
    ASSERT_TRUE(pass_until([&] { return count_files(shots) == 11u; })) << count_files(shots);
}

TEST_F(Pruning, NothingIsDeletedWhileTrackingIsStopped)
{
    start();
    for (int i = 0; i < 25; ++i)
        arrive(shot_name(i), kT0 + 1000 * static_cast<std::uint64_t>(i));
    ASSERT_TRUE(pass_until([&] { return loop->watch().known.size() == 25; }));
    pass(2s);
    EXPECT_EQ(count_files(shots), 25u);
}

TEST_F(Pruning, NothingIsDeletedInTheSelfTestMode)
{
    start(true);
    set_running(true);
    pass();
    arrive_25();
    EXPECT_EQ(count_files(shots), 25u);
}

TEST_F(Pruning, EqualTimesAcrossTheBorderDeleteTheSmallerPath)
{
    start();
    set_running(true);
    pass();
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 9; ++i)
        paths.push_back(arrive(shot_name(10 + i), kT0 + 10'000 + 1000 * static_cast<std::uint64_t>(i)));
    auto b = arrive(shot_name(2), kT0 + 5000);
    auto a = arrive(shot_name(1), kT0 + 5000);
    ASSERT_TRUE(
        pass_until([&] { return with_engine([](engine::Engine& e) { return e.capture_count; }) == 11; }));
    pass(1100ms);
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(b));
}

// The exclusive open is a lease, which the kernel grants only to the file's owner, and to root on
// any file: the checks run as an unprivileged user.
TEST(DeleteIfUnchanged, DeletesOnlyAnUnchangedPlainFileNobodyHasOpen)
{
    test_support::TempFolder folder;
    auto path = folder / "shot.png";
    test_support::write_file(path, "png");
    auto record = record_of(path);

    test_support::as_unprivileged({ folder.path(), path }, [&] {
        int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        runtime::delete_if_unchanged(record);
        EXPECT_TRUE(std::filesystem::exists(path)) << "held open elsewhere";
        ::close(reader);

        auto bigger = record;
        bigger.size += 1;
        runtime::delete_if_unchanged(bigger);
        EXPECT_TRUE(std::filesystem::exists(path)) << "size changed";
        auto later = record;
        later.modified += 1;
        runtime::delete_if_unchanged(later);
        EXPECT_TRUE(std::filesystem::exists(path)) << "time changed";

        runtime::delete_if_unchanged(record);
        EXPECT_FALSE(std::filesystem::exists(path));
    });
}

TEST(DeleteIfUnchanged, LeavesAFileAnotherUserOwns)
{
    TB_REQUIRE(::geteuid() == 0, "a file of another user needs root to make");
    test_support::TempFolder folder;
    auto path = folder / "shot.png";
    test_support::write_file(path, "png");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto record = record_of(path);

    // The folder is the unprivileged user's, so only the lease stands between it and the file.
    test_support::as_unprivileged({ folder.path() }, [&] {
        runtime::delete_if_unchanged(record);
        EXPECT_TRUE(std::filesystem::exists(path));
    });
}

// A file of another owner cannot be leased, so nobody can prove it closed: it stays, and the
// refusal is told apart from a file that is merely open elsewhere.
TEST(DeleteIfUnchanged, ARefusedLeaseIsToldApartAndKeepsTheFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    test_support::TempFolder folder;
    std::filesystem::permissions(folder.path(),
        std::filesystem::perms::owner_all | std::filesystem::perms::group_exec
            | std::filesystem::perms::others_exec | std::filesystem::perms::group_read
            | std::filesystem::perms::others_read);
    auto path = folder / "shot.png";
    test_support::write_file(path, "png");
    std::filesystem::permissions(path,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
            | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    auto record = record_of(path);
    pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() == 0)
            ::_exit(2);
        ::_exit(runtime::delete_if_unchanged(record) == runtime::PruneOutcome::lease_refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not told as a refused lease; 2: no drop";
    EXPECT_TRUE(std::filesystem::exists(path));

    int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(runtime::delete_if_unchanged(record), runtime::PruneOutcome::kept) << "open elsewhere";
    ::close(reader);
    EXPECT_EQ(runtime::delete_if_unchanged(record), runtime::PruneOutcome::deleted);
}

TEST(DeleteIfUnchanged, NeverFollowsALinkOrRemovesAFolder)
{
    test_support::TempFolder folder;
    auto target = folder / "target.png";
    test_support::write_file(target, "png");
    auto link = folder / "link.png";
    std::filesystem::create_symlink(target, link);
    auto record = record_of(target);
    record.path = link;
    std::filesystem::create_directory(folder / "dir.png");
    auto dir = record_of(folder / "dir.png");

    test_support::as_unprivileged({ folder.path(), target, link, folder / "dir.png" }, [&] {
        runtime::delete_if_unchanged(record);
        EXPECT_TRUE(std::filesystem::exists(target));
        EXPECT_TRUE(std::filesystem::is_symlink(link));

        runtime::delete_if_unchanged(dir);
        EXPECT_TRUE(std::filesystem::is_directory(folder / "dir.png"));
    });
}
