#include "base/atomic_file.h"
#include "base/file.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

using test_support::mode_of;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

namespace fs = std::filesystem;

TEST(AtomicFile, SiblingSwapsOrAddsTheExtension)
{
    struct Case {
        const char* target;
        const char* extension;
        const char* sibling;
    };
    const Case cases[] = {
        { "data/group-session.bin", "next", "data/group-session.next" },
        { "data/client-control.json", "next", "data/client-control.next" },
        { "data/settings.backup.json", "next", "data/settings.backup.next" },
        { "data/trader-alerts-v1.json", "tmp", "data/trader-alerts-v1.tmp" },
        { "data/item-scanner-v1.json", "migration", "data/item-scanner-v1.migration" },
        { "data/installation-id", "next", "data/installation-id.next" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::sibling_path(c.target, c.extension), fs::path(c.sibling)) << c.target;
}

TEST(AtomicFile, WritesIntoAFolderChainThatDoesNotExistYet)
{
    TempFolder temp;
    auto target = temp / "a/b/c/state.json";
    ASSERT_TRUE(base::write_file_atomically(target, "{\"x\":1}").has_value());
    EXPECT_EQ(read_file(target), "{\"x\":1}");
    EXPECT_FALSE(fs::exists(temp / "a/b/c/state.next")) << "a successful write leaves no sibling";
}

TEST(AtomicFile, ReplacesTheOldContentWholeAndAcceptsEmptyContent)
{
    TempFolder temp;
    auto target = temp / "state.json";
    write_file(target, std::string(4096, 'o'));
    write_file(temp / "state.tmp", "left over from an earlier failure, longer than the new content");
    ASSERT_TRUE(base::write_file_atomically(target, "new", "tmp").has_value());
    EXPECT_EQ(read_file(target), "new");
    ASSERT_TRUE(base::write_file_atomically(target, "").has_value());
    EXPECT_EQ(read_file(target), "");
}

TEST(AtomicFile, FailedRenameLeavesTheTargetAndNoSibling)
{
    TempFolder temp;
    // A non-empty folder where the target should be, too long a name to be moved aside: the
    // rename over it must fail.
    auto target = temp / (std::string(236, 's') + ".json");
    write_file(target / "occupant", "kept");
    auto result = base::write_file_atomically(target, "new");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("cannot rename"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(target / "occupant"), "kept");
    EXPECT_FALSE(fs::exists(temp / (std::string(236, 's') + ".next")));
}

// A folder where the file goes is moved aside with what it holds, and the file takes its place.
TEST(AtomicFile, AFolderWhereTheTargetGoesIsMovedAside)
{
    TempFolder temp;
    auto target = temp / "state.json";
    write_file(target / "occupant", "kept");
    ASSERT_TRUE(base::write_file_atomically(target, "new").has_value());
    EXPECT_EQ(read_file(target), "new");
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(temp.path()))
        kept = kept || read_file(entry.path() / "occupant") == "kept";
    EXPECT_TRUE(kept);
}

TEST(AtomicFile, SiblingThatCannotBeCreatedLeavesTheTargetUnchanged)
{
    TempFolder temp;
    // The sibling's name is one byte longer than a name may be.
    auto target = temp / (std::string(251, 's') + ".js");
    write_file(target, "old");
    auto result = base::write_file_atomically(target, "new");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("cannot create"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(target), "old");
}

// What is not a regular file at the sibling's name is cleared, never written through or waited
// on: the write goes through, a link's target is untouched, a folder's content is kept aside.
TEST(AtomicFile, WhatIsInTheSiblingsWayIsClearedAndTheWriteGoesThrough)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& sibling, const fs::path& outside)> place;
    };
    const std::vector<Case> cases = {
        { "empty folder", [](const fs::path& sibling, const fs::path&) { fs::create_directory(sibling); } },
        { "folder with a file",
            [](const fs::path& sibling, const fs::path&) { write_file(sibling / "inside", "kept"); } },
        { "pipe",
            [](const fs::path& sibling, const fs::path&) { ASSERT_EQ(::mkfifo(sibling.c_str(), 0600), 0); } },
        { "link to /dev/zero",
            [](const fs::path& sibling, const fs::path&) { fs::create_symlink("/dev/zero", sibling); } },
        { "link to a file",
            [](const fs::path& sibling, const fs::path& outside) { fs::create_symlink(outside, sibling); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        auto target = temp / "state.json";
        auto outside = temp / "outside.txt";
        write_file(target, "old");
        write_file(outside, "outside");
        c.place(temp / "state.next", outside);
        auto result = base::write_file_atomically(target, "new");
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(read_file(outside), "outside");
        bool inside_kept = false;
        for (const auto& entry : fs::directory_iterator(temp.path()))
            inside_kept = inside_kept || fs::exists(entry.path() / "inside");
        EXPECT_EQ(inside_kept, std::string_view(c.name) == "folder with a file");
    }
}

// A log opened for appending never blocks on a pipe, nor writes through a link.
TEST(AtomicFile, ALogInPlaceOfAPipeOrALinkIsMadeAfresh)
{
    TempFolder temp;
    auto log = temp / "notifications.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    auto opened = base::open_for_append(log);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(base::write_all(opened->get(), std::string_view("line\n")).has_value());
    EXPECT_EQ(read_file(log), "line\n");

    auto linked = temp / "raid-reader.jsonl";
    fs::create_symlink("/dev/zero", linked);
    ASSERT_TRUE(base::open_for_append(linked).has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(linked)));

    // Opened as a regular file only: a pipe put there between the clearing and the opening is refused.
    auto raced = temp / "raced.log";
    ASSERT_EQ(::mkfifo(raced.c_str(), 0600), 0);
    auto refused = base::open_regular(raced, O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find(raced.string()), std::string::npos) << refused.error();
}

TEST(AtomicFile, FolderThatCannotBeCreatedIsAnError)
{
    TempFolder temp;
    write_file(temp / "plain-file", "x");
    auto result = base::write_file_atomically(temp / "plain-file/sub/state.json", "new");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("cannot create folder"), std::string::npos) << result.error();
}

TEST(AtomicFile, TargetThatIsItsOwnSiblingIsRefused)
{
    TempFolder temp;
    auto target = temp / "state.next";
    write_file(target, "old");
    EXPECT_FALSE(base::write_file_atomically(target, "new").has_value());
    EXPECT_EQ(read_file(target), "old");
}

TEST(AtomicFile, PrivateFilesAreOwnerOnlyEvenOverAnOlderSibling)
{
    TempFolder temp;
    auto target = temp / "group-session.bin";
    write_file(temp / "group-session.next", "old");
    fs::permissions(temp / "group-session.next", fs::perms(0644));
    ASSERT_TRUE(base::write_file_atomically(target, "secret", "next", base::FileAccess::Private).has_value());
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicFile, BuildingBlocksWriteThenReplace)
{
    TempFolder temp;
    auto temporary = temp / "settings.next.json";
    auto target = temp / "settings.json";
    ASSERT_TRUE(base::write_file_durably(temporary, "{}").has_value());
    EXPECT_EQ(read_file(temporary), "{}");
    ASSERT_TRUE(base::replace_file(temporary, target).has_value());
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(base::replace_file(temporary, target).has_value()) << "nothing left to rename";
}

// The program's end waits for a write another thread has begun, so its sibling is not left
// behind, and refuses the writes that come after it.
TEST(AtomicFile, TheEndWaitsForAWriteInProgressAndRefusesLaterOnes)
{
    TempFolder temp;
    auto target = temp / "screenshot-arrivals.json";
    std::promise<void> begun, go_on;
    auto resumed = go_on.get_future().share();
    std::thread writer([&] {
        auto written = base::write_file_atomically(target, [&](int fd) -> std::expected<void, std::string> {
            begun.set_value();
            resumed.wait();
            return base::write_all(fd, "{}") ? std::expected<void, std::string>()
                                             : std::unexpected(std::string("write failed"));
        });
        EXPECT_TRUE(written.has_value()) << written.error();
    });
    begun.get_future().wait();
    auto ending = std::async(std::launch::async, [] { base::finish_writes(std::chrono::seconds(60)); });
    EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the end did not wait for the write";
    go_on.set_value();
    writer.join();
    ending.get();
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_FALSE(fs::exists(base::sibling_path(target, "next")));

    auto later = base::write_file_atomically(target, std::string_view("[]"));
    EXPECT_FALSE(later.has_value());
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_FALSE(fs::exists(base::sibling_path(target, "next")));
    base::allow_writes_again_for_tests();
    EXPECT_TRUE(base::write_file_atomically(target, std::string_view("[]")).has_value());
}
