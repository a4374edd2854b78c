#include "base/atomic_file.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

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

TEST(AtomicFile, FailedRenameLeavesTheTargetAndKeepsTheSibling)
{
    TempFolder temp;
    // A non-empty folder where the target should be: the rename over it must fail.
    auto target = temp / "state.json";
    write_file(target / "occupant", "kept");
    auto result = base::write_file_atomically(target, "new");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("cannot rename"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(target / "occupant"), "kept");
    EXPECT_EQ(read_file(temp / "state.next"), "new");
}

TEST(AtomicFile, SiblingThatCannotBeCreatedLeavesTheTargetUnchanged)
{
    TempFolder temp;
    auto target = temp / "state.json";
    write_file(target, "old");
    fs::create_directory(temp / "state.next");
    auto result = base::write_file_atomically(target, "new");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("cannot create"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(target), "old");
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
