// What one tick of the runtime loop costs in file-system calls on a folder of many screenshots: the
// directory openings and the status reads of files in the folder are counted through the C
// library's own entry points, which this program puts its counting in front of.

#include "loop_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

namespace {

std::atomic<bool> g_counting { false };
std::atomic<std::size_t> g_folder_opens { 0 };
std::atomic<std::size_t> g_file_stats { 0 };
// The watched folder's path with a trailing separator, and the folder itself.
char g_inside[4096];
char g_folder[4096];

template <typename F> F next_symbol(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void count_stat(const char* path)
{
    if (g_counting.load() && std::strncmp(path, g_inside, std::strlen(g_inside)) == 0)
        ++g_file_stats;
}

}

extern "C" {

DIR* opendir(const char* path)
{
    static auto real = next_symbol<DIR* (*)(const char*)>("opendir");
    if (g_counting.load() && std::strcmp(path, g_folder) == 0)
        ++g_folder_opens;
    return real(path);
}

int stat(const char* path, struct stat* info)
{
    static auto real = next_symbol<int (*)(const char*, struct stat*)>("stat");
    count_stat(path);
    return real(path, info);
}

int lstat(const char* path, struct stat* info)
{
    static auto real = next_symbol<int (*)(const char*, struct stat*)>("lstat");
    count_stat(path);
    return real(path, info);
}
}

namespace {

using namespace std::chrono_literals;
using runtime_test::shot_name;

constexpr std::uint64_t kCostStart = 1'700'000'000'000;
// The user's own screenshots: enough that a tick looking at each would count thousands of calls.
constexpr int kUsersScreenshots = 3000;

class FolderCost : public runtime_test::LoopFixture {
protected:
    void count_from_now()
    {
        auto folder = std::filesystem::canonical(shots).string();
        std::snprintf(g_folder, sizeof g_folder, "%s", folder.c_str());
        std::snprintf(g_inside, sizeof g_inside, "%s/", folder.c_str());
        g_folder_opens = 0;
        g_file_stats = 0;
        g_counting = true;
    }

    ~FolderCost() override { g_counting = false; }

    std::uint64_t captures()
    {
        return with_engine([](engine::Engine& e) { return e.capture_count; });
    }
};

}

// Tracking with a watcher that reports trouble-free: neither pruning nor the 10 s listing looks at the
// user's files, and a screenshot that arrives costs calls of its own only.
TEST_F(FolderCost, AnIdleTickLooksAtNoFileOfTheFolderAndANewScreenshotAtItsOwn)
{
    for (int i = 0; i < kUsersScreenshots; ++i)
        test_support::write_file(shots / shot_name(i, "0, 0.7071068, 0, 0.7071068", 1), "mine");
    // Screenshots taken by hand: no schedule stops tracking while nothing arrives.
    with_engine([](engine::Engine& e) { e.settings.captureMode = "manual"; });
    start();
    set_running(true);
    pass();
    // Enough arrivals that pruning has work: 12 arrive, 2 are deleted.
    for (int i = 0; i < 12; ++i)
        arrive(shot_name(10'000 + i), kCostStart + 1000 * static_cast<std::uint64_t>(i));
    ASSERT_TRUE(pass_until([&] { return captures() == 12; }));
    ASSERT_TRUE(pass_until([&] { return loop->watch().arrived.size() == 10; }));
    // The watcher's reports of the two deletions.
    pass(1100ms);

    count_from_now();
    // 30 s of idle tracking: 30 prunes and three 10 s marks.
    for (int i = 0; i < 300; ++i)
        pass(100ms);
    g_counting = false;
    EXPECT_EQ(g_folder_opens.load(), 0u);
    EXPECT_EQ(g_file_stats.load(), 0u);

    count_from_now();
    arrive(shot_name(20'000), kCostStart + 100'000);
    ASSERT_TRUE(pass_until([&] { return captures() == 13; }));
    for (int i = 0; i < 20; ++i)
        pass(100ms);
    g_counting = false;
    EXPECT_EQ(g_folder_opens.load(), 0u);
    // Its own examination, and pruning one of eleven arrivals.
    EXPECT_LE(g_file_stats.load(), 60u);
    EXPECT_EQ(loop->watch().arrived.size(), 10u);
    EXPECT_EQ(loop->watch().known.size(), static_cast<std::size_t>(kUsersScreenshots) + 10);
}

// Without a sound watcher the 10 s listing is what finds new files: the folder is opened once per
// listing, not once per tick.
TEST_F(FolderCost, AFailedWatcherListsTheFolderEveryTenSecondsAndNoMore)
{
    for (int i = 0; i < 20; ++i)
        test_support::write_file(shots / shot_name(i, "0, 0.7071068, 0, 0.7071068", 1), "mine");
    with_engine([](engine::Engine& e) { e.settings.captureMode = "manual"; });
    start();
    set_running(true);
    pass();
    ASSERT_TRUE(loop->watch().events->send({ runtime::WatchItem::Kind::error, {}, false }, {}));
    pass();
    count_from_now();
    // Listings at 10.1, 20.2 and 30.3 s after the error's own.
    for (int i = 0; i < 305; ++i)
        pass(100ms);
    g_counting = false;
    EXPECT_EQ(g_folder_opens.load(), 3u);
}
