#include "engine/folder.h"
#include "support/temp_folder.h"
#include "support/unprivileged.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct FolderObjects : ::testing::Test {
    test_support::TempFolder temp;
    fs::path root = fs::canonical(temp.path());

    void SetUp() override
    {
        fs::create_directories(root / "real" / "inner");
        fs::create_directory_symlink(root / "real", root / "link");
        test_support::write_file(root / "real" / "shot.png", "png");
        fs::create_symlink(root / "real" / "shot.png", root / "shot-link.png");
    }
};

TEST_F(FolderObjects, CheckFolderOnRealObjects)
{
    struct Row {
        const char* why;
        fs::path path;
        Result<std::string> expected;
    };
    const Row rows[] = {
        { "a real folder gives its canonical path", root / "real", (root / "real").string() },
        { "dots in the written path are resolved", root / "real" / "inner" / "..", (root / "real").string() },
        { "a link to a folder is refused", root / "link", std::unexpected("error.directFolder") },
        { "a folder reached through a linked parent is refused", root / "link" / "inner",
            std::unexpected("error.directFolder") },
        { "a link written with a trailing slash is still refused", (root / "link").string() + "/",
            std::unexpected("error.directFolder") },
        { "a plain file is refused", root / "real" / "shot.png", std::unexpected("error.directFolder") },
        { "a missing path cannot be read", root / "missing", std::unexpected("error.folder") },
        { "an empty text cannot be read", "", std::unexpected("error.folder") },
    };
    for (const auto& row : rows)
        EXPECT_EQ(engine::check_folder(row.path.string()), row.expected) << row.why;
}

// The superuser searches every folder, so as root the check runs in a child that has dropped to
// an unprivileged user owning the folders.
TEST_F(FolderObjects, AFolderWhoseParentCannotBeSearchedFailsToResolve)
{
    const auto inner = (root / "real" / "inner").string();
    if (::geteuid() != 0) {
        fs::permissions(root / "real", fs::perms::owner_read, fs::perm_options::replace);
        auto checked = engine::check_folder(inner);
        fs::permissions(root / "real", fs::perms::owner_all, fs::perm_options::replace);
        EXPECT_EQ(checked, std::unexpected(std::string("error.folder")));
        return;
    }
    using test_support::kNobody;
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& path : { root / "real", root / "real" / "inner" })
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    fs::permissions(root / "real", fs::perms::owner_read, fs::perm_options::replace);
    int status = test_support::run_unprivileged([&] {
        auto checked = engine::check_folder(inner);
        return checked == std::unexpected(std::string("error.folder")) ? 0 : 1;
    });
    fs::permissions(root / "real", fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(status, 0) << "1: the unprivileged check did not answer error.folder; -1: no drop";
}

TEST_F(FolderObjects, IsPlainFileLooksAtTheEntryItself)
{
    EXPECT_TRUE(engine::is_plain_file(root / "real" / "shot.png"));
    EXPECT_FALSE(engine::is_plain_file(root / "shot-link.png")) << "a link to a file";
    EXPECT_FALSE(engine::is_plain_file(root / "real"));
    EXPECT_FALSE(engine::is_plain_file(root / "link"));
    EXPECT_FALSE(engine::is_plain_file(root / "missing.png"));
}

TEST_F(FolderObjects, FolderChangedCheckOnlyChecksANewNonEmptyText)
{
    const std::string missing = (root / "missing").string();
    const std::string real = (root / "real").string();
    EXPECT_TRUE(engine::folder_changed_check(missing, missing)) << "unchanged, even though it is gone";
    EXPECT_TRUE(engine::folder_changed_check(real, "")) << "cleared";
    EXPECT_TRUE(engine::folder_changed_check("", real));
    EXPECT_EQ(engine::folder_changed_check(real, missing), std::unexpected(std::string("error.folder")));
    EXPECT_EQ(engine::folder_changed_check(real, (root / "link").string()),
        std::unexpected(std::string("error.directFolder")));
}

}
