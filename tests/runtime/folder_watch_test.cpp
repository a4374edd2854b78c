#include "runtime/folder_watch.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Waits (at most 5 s) for the next item.
std::optional<runtime::WatchItem> next_item(runtime::WatchChannel& channel)
{
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto item = channel.try_receive())
            return item;
        std::this_thread::yield();
    }
    return std::nullopt;
}

}

TEST(FolderWatcher, NamesFilesWrittenMadeAndRemovedInTheFolder)
{
    using Change = runtime::WatchItem::Change;
    test_support::TempFolder folder;
    test_support::TempFolder elsewhere;
    auto channel = std::make_shared<runtime::WatchChannel>();
    auto watcher = runtime::FolderWatcher::start(folder.path(), channel);
    ASSERT_TRUE(watcher) << watcher.error();
    auto expect_next = [&](Change change, const std::string& name) {
        auto item = next_item(*channel);
        ASSERT_TRUE(item) << name;
        EXPECT_EQ(item->kind, runtime::WatchItem::Kind::event) << name;
        EXPECT_EQ(item->change, change) << name;
        EXPECT_EQ(item->paths, std::vector<std::string> { (folder / name).string() });
    };

    test_support::write_file(folder / "written.png", "png");
    expect_next(Change::created, "written.png");
    expect_next(Change::finished, "written.png");

    test_support::write_file(elsewhere / "moved.png", "png");
    std::filesystem::rename(elsewhere / "moved.png", folder / "moved.png");
    expect_next(Change::finished, "moved.png");

    // A link is made without any write closing here.
    test_support::write_file(elsewhere / "linked.png", "png");
    std::filesystem::create_hard_link(elsewhere / "linked.png", folder / "linked.png");
    expect_next(Change::created, "linked.png");

    std::filesystem::remove(folder / "written.png");
    expect_next(Change::removed, "written.png");
    std::filesystem::rename(folder / "moved.png", elsewhere / "moved-out.png");
    expect_next(Change::removed, "moved.png");

    // A folder made in it is no file of its own.
    std::filesystem::create_directory(folder / "sub.png");
    test_support::write_file(folder / "last.png", "png");
    expect_next(Change::created, "last.png");
}

TEST(FolderWatcher, FailsToStartOnAMissingFolder)
{
    test_support::TempFolder folder;
    auto channel = std::make_shared<runtime::WatchChannel>();
    EXPECT_FALSE(runtime::FolderWatcher::start(folder / "missing", channel));
}

TEST(FolderWatcher, RemovedFolderReportsAnError)
{
    test_support::TempFolder parent;
    std::filesystem::create_directory(parent / "shots");
    auto channel = std::make_shared<runtime::WatchChannel>();
    auto watcher = runtime::FolderWatcher::start(parent / "shots", channel);
    ASSERT_TRUE(watcher);
    std::filesystem::remove(parent / "shots");
    auto item = next_item(*channel);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, runtime::WatchItem::Kind::error);
}

// The kernel's queue overflows while the runtime thread does not drain: the watcher must then ask
// for a rescan rather than go quiet.
TEST(FolderWatcher, KernelQueueOverflowAsksForARescan)
{
    test_support::TempFolder folder;
    auto channel = std::make_shared<runtime::WatchChannel>(1);
    auto watcher = runtime::FolderWatcher::start(folder.path(), channel);
    ASSERT_TRUE(watcher);
    // A full channel stalls the watcher, so the kernel's queue (16,384 events by default) fills.
    test_support::write_file(folder / "first", "");
    ASSERT_TRUE(next_item(*channel));
    test_support::write_file(folder / "second", "");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (channel->size() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Read in one go: the kernel answers a sysctl file only to a read from its start.
    int limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    // The watcher has read one buffer ahead (about 500 events) before it blocks, so a few thousand
    // more than the limit overflow the queue.
    const int files = limit + 4000;
    for (int i = 0; i < files; ++i) {
        int fd = ::open((folder / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    bool rescan = false;
    for (int i = 0; i <= files && !rescan; ++i) {
        auto item = next_item(*channel);
        ASSERT_TRUE(item) << "after " << i << " items";
        rescan = item->rescan;
    }
    EXPECT_TRUE(rescan) << "queue limit " << limit;
}

TEST(WatchChannel, SenderWaitsForRoomAndStopsOnRequest)
{
    runtime::WatchChannel channel(1);
    std::stop_source stop;
    ASSERT_TRUE(channel.send({}, stop.get_token()));
    std::promise<bool> sent;
    std::thread sender([&] {
        sent.set_value(channel.send({ runtime::WatchItem::Kind::error, {}, false }, stop.get_token()));
    });
    auto result = sent.get_future();
    EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
    ASSERT_TRUE(channel.try_receive());
    EXPECT_TRUE(result.get());
    sender.join();
    EXPECT_EQ(channel.size(), 1u);

    std::promise<bool> stopped;
    std::thread blocked([&] { stopped.set_value(channel.send({}, stop.get_token())); });
    auto stopped_result = stopped.get_future();
    EXPECT_EQ(stopped_result.wait_for(20ms), std::future_status::timeout);
    stop.request_stop();
    EXPECT_FALSE(stopped_result.get());
    blocked.join();
}

TEST(FolderWatcher, DroppingAStalledWatcherEndsItsThread)
{
    test_support::TempFolder folder;
    auto channel = std::make_shared<runtime::WatchChannel>(1);
    auto watcher = runtime::FolderWatcher::start(folder.path(), channel);
    ASSERT_TRUE(watcher);
    test_support::write_file(folder / "a", "");
    test_support::write_file(folder / "b", "");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (channel->size() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    watcher->reset(); // would hang here if the stalled sender were not woken
    SUCCEED();
}
