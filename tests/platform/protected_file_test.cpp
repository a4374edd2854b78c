#include "platform/protected_file.h"

#include "support/temp_folder.h"
#include "support/unprivileged.h"

#include <algorithm>
#include <fcntl.h>

#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <unistd.h>

using test_support::mode_of;
using test_support::read_file;
using test_support::ScopedEnvironment;
using test_support::TempFolder;
using test_support::write_file;

namespace fs = std::filesystem;

namespace {

// One user's world: a home whose local application data holds that user's key.
class ProtectedFile : public ::testing::Test {
protected:
    TempFolder temp;
    ScopedEnvironment home { "HOME", (temp / "home").string() };
    ScopedEnvironment data { "XDG_DATA_HOME", (temp / "home/.local/share").string() };

    fs::path key_file() const
    {
        return temp / "home/.local/share/local.tollenbrook.desktop/protected-files.key";
    }
};

constexpr std::string_view kRole = "group-session.bin";
const std::string kSession = R"({"url":"group.example:8787","token":"s3cr3t-token"})";

}

TEST_F(ProtectedFile, RoundTripKeepsThePlaintextOffTheDisk)
{
    auto path = temp / "roaming/group-session.bin";
    ASSERT_TRUE(platform::write_protected_file(path, kRole, kSession).has_value());
    EXPECT_EQ(platform::read_protected_file(path, kRole), kSession);

    auto stored = read_file(path);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 4 + 1 + 12 + kSession.size() + 16);
    EXPECT_EQ(stored->substr(0, 5), std::string("TBPF\x02"));
    EXPECT_EQ(stored->find("s3cr3t"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(temp / "roaming/group-session.next")) << "a successful write leaves no sibling";
}

TEST_F(ProtectedFile, EmptyPlaintextReadsBackAsEmptyNotNothing)
{
    auto path = temp / "group-trust.bin";
    ASSERT_TRUE(platform::write_protected_file(path, kRole, "").has_value());
    auto back = platform::read_protected_file(path, kRole);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "");
}

TEST_F(ProtectedFile, KeyIsMadeOnFirstWriteOwnerOnly)
{
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_FALSE(platform::read_protected_file(temp / "absent.bin", kRole).has_value());
    EXPECT_FALSE(fs::exists(key_file())) << "reading never creates a key";

    ASSERT_TRUE(platform::write_protected_file(temp / "a.bin", kRole, "one").has_value());
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    auto first_key = read_file(key_file());
    ASSERT_TRUE(platform::write_protected_file(temp / "b.bin", kRole, "two").has_value());
    EXPECT_EQ(read_file(key_file()), first_key) << "later writes reuse the key";
}

TEST_F(ProtectedFile, DamagedOrForeignContentReadsAsNothing)
{
    auto good_path = temp / "good.bin";
    ASSERT_TRUE(platform::write_protected_file(good_path, kRole, kSession).has_value());
    const std::string good = *read_file(good_path);

    auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    struct Case {
        const char* why;
        std::string bytes;
    };
    const Case cases[] = {
        { "empty file", "" },
        { "shorter than header, nonce and tag", good.substr(0, 32) },
        { "truncated by one byte", good.substr(0, good.size() - 1) },
        { "one byte appended", good + "x" },
        { "plaintext written by hand", kSession },
        { "magic changed", flipped(0) },
        { "version changed", flipped(4) },
        { "nonce changed", flipped(5) },
        { "ciphertext changed", flipped(20) },
        { "tag changed", flipped(good.size() - 1) },
    };
    for (const auto& c : cases) {
        auto path = temp / "damaged.bin";
        write_file(path, c.bytes);
        EXPECT_FALSE(platform::read_protected_file(path, kRole).has_value()) << c.why;
    }
    EXPECT_FALSE(platform::read_protected_file(temp / "missing.bin", kRole).has_value()) << "missing file";
    fs::create_directory(temp / "folder.bin");
    EXPECT_FALSE(platform::read_protected_file(temp / "folder.bin", kRole).has_value())
        << "a folder in its place";
}

TEST_F(ProtectedFile, FileCopiedFromAnotherUserReadsAsNothing)
{
    auto mine = temp / "mine/group-session.bin";
    ASSERT_TRUE(platform::write_protected_file(mine, kRole, kSession).has_value());
    auto copy = temp / "theirs/group-session.bin";
    write_file(copy, *read_file(mine));

    ScopedEnvironment other_home("HOME", (temp / "other").string());
    ScopedEnvironment other_data("XDG_DATA_HOME", (temp / "other/.local/share").string());
    EXPECT_FALSE(platform::read_protected_file(copy, kRole).has_value())
        << "the other user has no key at all";
    ASSERT_TRUE(platform::write_protected_file(temp / "theirs/own.bin", kRole, "theirs").has_value());
    EXPECT_FALSE(platform::read_protected_file(copy, kRole).has_value())
        << "the other user's own key does not open it";
    EXPECT_EQ(platform::read_protected_file(temp / "theirs/own.bin", kRole), "theirs");
}

// The role is authenticated: a protected file copied over one of another role reads as nothing,
// though the key is the same.
TEST_F(ProtectedFile, AFileOfAnotherRoleReadsAsNothing)
{
    auto session = temp / "group-session.bin";
    auto resume = temp / "update-resume.bin";
    ASSERT_TRUE(platform::write_protected_file(session, "group-session.bin", kSession).has_value());
    ASSERT_TRUE(platform::write_protected_file(resume, "update-resume.bin", "{}").has_value());
    fs::copy_file(session, resume, fs::copy_options::overwrite_existing);
    EXPECT_FALSE(platform::read_protected_file(resume, "update-resume.bin").has_value());
    EXPECT_EQ(platform::read_protected_file(resume, "group-session.bin"), kSession);
}

// A key that others could read or have planted is not used, and not replaced either.
TEST_F(ProtectedFile, AKeyFileThatIsNotThisUsersPrivateFileIsRefused)
{
    ASSERT_TRUE(platform::write_protected_file(temp / "a.bin", kRole, "one").has_value());
    const std::string key = *read_file(key_file());
    auto restore = [&] {
        fs::remove(key_file());
        write_file(key_file(), key);
        fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
    };
    struct Case {
        const char* why;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        { "a symbolic link to a private copy",
            [&] {
                write_file(temp / "elsewhere.key", key);
                fs::permissions(temp / "elsewhere.key", fs::perms::owner_read | fs::perms::owner_write);
                fs::remove(key_file());
                fs::create_symlink(temp / "elsewhere.key", key_file());
            } },
        { "owned by another user, with a mode this process could change",
            [&] {
                ASSERT_EQ(::geteuid(), 0u) << "changing a file's owner needs root; run this test as root";
                ASSERT_EQ(::chown(key_file().c_str(), test_support::kNobody, test_support::kNobody), 0);
                fs::permissions(
                    key_file(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        restore();
        ASSERT_EQ(platform::read_protected_file(temp / "a.bin", kRole), "one") << "the intact key works";
        c.damage();
        auto mode = fs::symlink_status(key_file()).permissions();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(platform::read_protected_file(temp / "a.bin", kRole).has_value());
        EXPECT_EQ(platform::write_protected_file(temp / "b.bin", kRole, "two").error(), "group.saveSession");
        auto told = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fs::exists(temp / "b.bin"));
        EXPECT_EQ(fs::symlink_status(key_file()).permissions(), mode) << "left as it was";
        // One line for both uses, naming the file and why.
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
        EXPECT_NE(told.find(key_file().string() + " is refused: "), std::string::npos) << told;
    }
}

// This user's own key file with another mode (restored from a backup, copied with `cp -r`) is set
// back to 0600 and used, and that is told once; the files protected under it stay readable.
TEST_F(ProtectedFile, AKeyFileOfThisUsersWithAnotherModeIsSetBackTo0600AndUsed)
{
    ASSERT_TRUE(platform::write_protected_file(temp / "a.bin", kRole, "one").has_value());
    const std::string key = *read_file(key_file());
    for (auto mode :
        { fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
            fs::perms::owner_read, fs::perms::owner_all | fs::perms::group_all }) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(key_file(), mode);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(platform::read_protected_file(temp / "a.bin", kRole), "one");
        EXPECT_TRUE(platform::write_protected_file(temp / "b.bin", kRole, "two").has_value());
        EXPECT_EQ(platform::read_protected_file(temp / "b.bin", kRole), "two");
        auto told = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(mode_of(key_file()), 0600u);
        EXPECT_EQ(read_file(key_file()), key) << "the same key, not a new one";
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
        EXPECT_NE(told.find(key_file().string() + " had mode "), std::string::npos) << told;
        EXPECT_NE(told.find("set back to 0600"), std::string::npos) << told;
    }
}

// Another user's key file stays refused for this user: seen as the unprivileged user it is planted
// for (as root, the child drops to one), it is neither used nor changed, and it is told once.
TEST_F(ProtectedFile, AnotherUsersKeyFileIsRefusedAndToldOnce)
{
    ASSERT_EQ(::geteuid(), 0u) << "planting another user's file needs root; run this test as root";
    ASSERT_TRUE(platform::write_protected_file(temp / "a.bin", kRole, "one").has_value());
    // Everything the unprivileged user's, except the key, which stays root's and readable to all.
    for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), test_support::kNobody, test_support::kNobody), 0);
    ASSERT_EQ(::chown(temp.path().c_str(), test_support::kNobody, test_support::kNobody), 0);
    ASSERT_EQ(::chown(key_file().c_str(), 0, 0), 0);
    fs::permissions(key_file(),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    auto errors = temp / "stderr.txt";
    int status = test_support::run_unprivileged([&] {
        int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0 || ::dup2(file, 2) != 2)
            return 10;
        if (platform::read_protected_file(temp / "a.bin", kRole))
            return 1;
        if (platform::write_protected_file(temp / "b.bin", kRole, "two") || fs::exists(temp / "b.bin"))
            return 2;
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: the key was used for reading; 2: for writing; 10: no error file; -1: no drop";
    EXPECT_EQ(mode_of(key_file()), 0644u);
    auto told = read_file(errors).value_or("");
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    EXPECT_NE(told.find(key_file().string() + " is refused: it is owned by user 0, not by user 65534"),
        std::string::npos)
        << told;
}

TEST_F(ProtectedFile, DamagedKeyIsNeitherUsedNorReplaced)
{
    write_file(key_file(), "too short");
    auto result = platform::write_protected_file(temp / "a.bin", kRole, "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "group.saveSession");
    EXPECT_EQ(read_file(key_file()), "too short");
    EXPECT_FALSE(fs::exists(temp / "a.bin"));
}

TEST_F(ProtectedFile, FailedWritesReportOneTextAndKeepTheTarget)
{
    // A non-empty folder where the target goes, too long a name to be moved aside: the final
    // rename fails, and no sibling stays.
    auto blocked = temp / (std::string(236, 'b') + ".bin");
    write_file(blocked / "occupant", "kept");
    auto result = platform::write_protected_file(blocked, kRole, "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "group.saveSession");
    EXPECT_EQ(read_file(blocked / "occupant"), "kept");
    EXPECT_FALSE(fs::exists(temp / (std::string(236, 'b') + ".next")));

    // A plain file where the folder chain must go.
    write_file(temp / "plain", "x");
    EXPECT_EQ(platform::write_protected_file(temp / "plain/sub/group-trust.bin", kRole, "x").error(),
        "group.saveSession");

    // An earlier good target survives a later failure to write its sibling: a folder that holds
    // something at the sibling's name, too long a name to be moved aside.
    auto kept = temp / (std::string(236, 'k') + ".bin");
    ASSERT_TRUE(platform::write_protected_file(kept, kRole, "old").has_value());
    fs::create_directories(temp / (std::string(236, 'k') + ".next") / "x");
    EXPECT_EQ(platform::write_protected_file(kept, kRole, "new").error(), "group.saveSession");
    EXPECT_EQ(platform::read_protected_file(kept, kRole), "old");
}

TEST_F(ProtectedFile, NoApplicationDataFolderMeansNoKey)
{
    ScopedEnvironment no_home("HOME", std::nullopt);
    ScopedEnvironment no_data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(platform::write_protected_file(temp / "a.bin", kRole, "x").error(), "group.saveSession");
    EXPECT_FALSE(fs::exists(temp / "a.bin"));
}

TEST_F(ProtectedFile, RacingFirstWritesAgreeOnOneKey)
{
    constexpr int kWriters = 8;
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    std::vector<int> succeeded(kWriters, 0);
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            start.arrive_and_wait();
            auto path = temp / ("racer-" + std::to_string(i) + ".bin");
            succeeded[i]
                = platform::write_protected_file(path, kRole, "racer " + std::to_string(i)).has_value();
        });
    for (auto& writer : writers)
        writer.join();
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_TRUE(succeeded[i]) << i;
        EXPECT_EQ(platform::read_protected_file(temp / ("racer-" + std::to_string(i) + ".bin"), kRole),
            "racer " + std::to_string(i));
    }
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(key_file().parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1) << "only the key remains; the losers' temporaries are gone";
}
