#include "loop_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using runtime_test::LoopFixture;
using runtime_test::shot_name;

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kWatchStart = 1'700'000'000'000;

}

using ScreenshotWatch = LoopFixture;

TEST_F(ScreenshotWatch, NewScreenshotBecomesThePositionAndReachesTheReader)
{
    start();
    set_running(true);
    pass();
    std::size_t before = state_events();
    auto path = arrive(shot_name(120.5), kWatchStart + 500);
    ASSERT_TRUE(pass_until([&] { return position().has_value(); }));

    auto shown = *position();
    EXPECT_EQ(shown.x, 120.5);
    EXPECT_EQ(shown.observedAt, kWatchStart + 500);
    EXPECT_EQ(shown.filename, shot_name(120.5));
    with_engine([](engine::Engine& e) {
        EXPECT_EQ(e.capture_count, 1u);
        EXPECT_EQ(e.status, "status.tracking");
    });
    ASSERT_GT(state_events(), before);
    EXPECT_NE(sink.events().back().payload.find("\"x\":120.5"), std::string::npos);

    auto request = slot->take();
    EXPECT_EQ(request.path, std::filesystem::canonical(path).string());
    EXPECT_EQ(request.at, kWatchStart + 500);
    EXPECT_EQ(request.mapId, "customs");
    EXPECT_EQ(request.character, "pmc");
    EXPECT_EQ(request.revision, with_engine([](engine::Engine& e) { return e.revision; }));
}

TEST_F(ScreenshotWatch, ThreeInOnePassEndAtTheNewestAndHandOverOnlyIt)
{
    start();
    set_running(true);
    pass();
    arrive(shot_name(3), kWatchStart + 3000);
    arrive(shot_name(1), kWatchStart + 1000);
    auto newest = arrive(shot_name(3, "0, 0, 0, 1", 1), kWatchStart + 4000);
    arrive(shot_name(2), kWatchStart + 2000);
    ASSERT_TRUE(wait_for_events(4));
    pass();
    EXPECT_EQ(position()->x, 3);
    EXPECT_EQ(position()->observedAt, kWatchStart + 4000);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.capture_count; }), 4u);
    EXPECT_EQ(slot->take().path, std::filesystem::canonical(newest).string());
    EXPECT_EQ(slot->look(), std::nullopt);
}

TEST_F(ScreenshotWatch, OlderScreenshotIsCountedButNotShownOrHandedOver)
{
    start();
    set_running(true);
    pass();
    arrive(shot_name(5), kWatchStart + 5000);
    ASSERT_TRUE(pass_until([&] { return position().has_value(); }));
    (void)slot->take();
    arrive(shot_name(1), kWatchStart + 1000);
    ASSERT_TRUE(
        pass_until([&] { return with_engine([](engine::Engine& e) { return e.capture_count; }) == 2; }));
    EXPECT_EQ(position()->x, 5);
    EXPECT_EQ(slot->look(), std::nullopt);
}

TEST_F(ScreenshotWatch, ScreenshotWithoutHeadingKeepsTheShownHeading)
{
    start();
    set_running(true);
    pass();
    arrive(shot_name(1), kWatchStart + 1000);
    ASSERT_TRUE(pass_until([&] { return position().has_value(); }));
    ASSERT_NEAR(*position()->heading, 90.0, 1e-6);
    arrive(shot_name(2, "0.7071068, 0, 0, 0.7071068"), kWatchStart + 2000);
    ASSERT_TRUE(pass_until([&] { return position()->x == 2; }));
    ASSERT_TRUE(position()->heading);
    EXPECT_NEAR(*position()->heading, 90.0, 1e-6);
}

TEST_F(ScreenshotWatch, WhileStoppedOnlyTheReaderGetsTheScreenshot)
{
    start();
    pass();
    std::size_t before = state_events();
    auto path = arrive(shot_name(7), kWatchStart);
    ASSERT_TRUE(pass_until([&] { return slot->look().has_value(); }));
    EXPECT_EQ(slot->take().path, std::filesystem::canonical(path).string());
    EXPECT_FALSE(position());
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.capture_count; }), 0u);
    EXPECT_EQ(state_events(), before);
}

TEST_F(ScreenshotWatch, TestModeIgnoresAScreenshotNowAndLater)
{
    start();
    set_running(true);
    with_engine([](engine::Engine& e) { e.test_mode = true; });
    pass();
    auto path = arrive(shot_name(7), kWatchStart);
    ASSERT_TRUE(
        pass_until([&] { return loop->watch().known.contains(std::filesystem::canonical(path).string()); }));
    with_engine([](engine::Engine& e) { e.test_mode = false; });
    pass(11s); // a full listing
    pass();
    EXPECT_FALSE(position());
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.capture_count; }), 0u);
    EXPECT_EQ(slot->look(), std::nullopt);
}

TEST_F(ScreenshotWatch, ScreenshotsPresentAtTheStartAreNeverTaken)
{
    for (int i = 0; i < 50; ++i)
        test_support::write_file(shots / shot_name(i), "png");
    start();
    set_running(true);
    pass();
    pass(11s);
    EXPECT_FALSE(position());
    arrive(shot_name(99), kWatchStart);
    ASSERT_TRUE(pass_until([&] { return position().has_value(); }));
    EXPECT_EQ(position()->x, 99);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.capture_count; }), 1u);
}

TEST_F(ScreenshotWatch, OtherFilesAndSubfoldersAreNeverTaken)
{
    start();
    set_running(true);
    pass();
    arrive("notes.png", kWatchStart);
    std::filesystem::create_directory(shots / shot_name(4));
    test_support::write_file(shots / shot_name(4) / shot_name(5), "png");
    std::filesystem::create_symlink(shots / "notes.png", shots / shot_name(6));
    // A pipe named like a screenshot would hold the raid reader at its open.
    ASSERT_EQ(::mkfifo((shots / shot_name(8)).c_str(), 0600), 0);
    auto real = arrive(shot_name(1), kWatchStart + 1);
    ASSERT_TRUE(pass_until([&] { return position().has_value(); }));
    pass(11s);
    EXPECT_EQ(position()->x, 1);
    EXPECT_EQ(
        loop->watch().known, std::unordered_set<std::string> { std::filesystem::canonical(real).string() });
}

TEST_F(ScreenshotWatch, LostEventsAreFoundByARescanInTheSamePass)
{
    start();
    set_running(true);
    pass();
    slip_in(shot_name(1), kWatchStart + 1000);
    slip_in(shot_name(2), kWatchStart + 2000);
    slip_in(shot_name(3), kWatchStart + 3000);
    pass();
    EXPECT_FALSE(position()) << "no event named them";
    ASSERT_TRUE(loop->watch().events->send({ runtime::WatchItem::Kind::event, {}, true }, {}));
    pass();
    ASSERT_TRUE(position());
    EXPECT_EQ(position()->x, 3);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.capture_count; }), 3u);
}

TEST_F(ScreenshotWatch, WatcherErrorAndTheTenSecondListingAlsoFindMissedFiles)
{
    start();
    set_running(true);
    pass();
    slip_in(shot_name(1), kWatchStart + 1000);
    ASSERT_TRUE(loop->watch().events->send({ runtime::WatchItem::Kind::error, {}, false }, {}));
    pass();
    ASSERT_TRUE(position());
    slip_in(shot_name(2), kWatchStart + 2000);
    pass(9s);
    EXPECT_EQ(position()->x, 1);
    pass(2s);
    EXPECT_EQ(position()->x, 2);
}

TEST_F(ScreenshotWatch, LostFolderStopsTrackingOnce)
{
    start();
    set_running(true);
    pass();
    auto revision = with_engine([](engine::Engine& e) { return e.revision; });
    std::filesystem::rename(shots, home / "moved");
    std::size_t before = state_events();
    pass(1100ms);
    with_engine([&](engine::Engine& e) {
        EXPECT_FALSE(e.running);
        EXPECT_EQ(e.status, "error.folderLost");
        EXPECT_EQ(e.revision, revision + 1);
    });
    EXPECT_EQ(state_events(), before + 1);
    pass(1100ms);
    pass(1100ms);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.revision; }), revision + 1);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.status; }), "error.folderLost");
}

TEST_F(ScreenshotWatch, TheSelfTestTracksOnWithoutAFolder)
{
    start(true);
    std::filesystem::remove_all(shots);
    set_running(true);
    pass();
    pass(1100ms);
    with_engine([](engine::Engine& e) {
        EXPECT_TRUE(e.running);
        EXPECT_NE(e.status, "error.folderLost");
    });
}

TEST_F(ScreenshotWatch, FolderReplacedByALinkIsLost)
{
    start();
    set_running(true);
    pass();
    std::filesystem::rename(shots, home / "real");
    std::filesystem::create_directory_symlink(home / "real", shots);
    pass(1100ms);
    EXPECT_EQ(with_engine([](engine::Engine& e) { return e.status; }), "error.folderLost");
}
