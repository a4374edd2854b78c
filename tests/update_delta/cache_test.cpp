#include "update_delta/update_delta.h"

#include "support/stop_on_growth.h"
#include "support/temp_folder.h"
#include "support/update_offer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// The system temporary folder, pointed at a fresh folder for the test.
struct TemporaryFolder {
    test_support::TempFolder folder;
    test_support::ScopedEnvironment tmpdir { "TMPDIR", folder.path().string() };
};

TEST(InstallerCache, PlainVersions)
{
    for (auto text : { "0.10.128", "00000000.1.99999999", "1.2.3" })
        EXPECT_TRUE(update_delta::is_plain_version(text)) << text;
    for (auto text :
        { "1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", "1.2.123456789", "1..3", ".1.2", "1.2.", "+1.2.3", "" })
        EXPECT_FALSE(update_delta::is_plain_version(text)) << text;
}

TEST(InstallerCache, ReadVerifiedTakesOnlyARegularNonEmptyFileWithTheDigest)
{
    test_support::TempFolder folder;
    std::string bytes = "installer bytes";
    auto digest = update_delta::sha256_hex(bytes);
    write(folder / "1.2.3.msi", bytes);
    EXPECT_EQ(update_delta::read_verified(folder / "1.2.3.msi", digest), bytes);
    EXPECT_FALSE(update_delta::read_verified(folder / "1.2.3.msi", update_delta::sha256_hex("other")));

    write(folder / "empty.msi", "");
    EXPECT_FALSE(update_delta::read_verified(folder / "empty.msi", update_delta::sha256_hex("")))
        << "an empty file is refused even with the digest of nothing";

    fs::create_symlink(folder / "1.2.3.msi", folder / "link.msi");
    EXPECT_FALSE(update_delta::read_verified(folder / "link.msi", digest)) << "links are not followed";
    fs::create_directory(folder / "dir.msi");
    EXPECT_FALSE(update_delta::read_verified(folder / "dir.msi", digest));
    EXPECT_FALSE(update_delta::read_verified(folder / "missing.msi", digest));

    // One byte past 1 GiB is refused by its size alone (a sparse file: nothing is read).
    {
        std::ofstream(folder / "huge.msi").close();
    }
    fs::resize_file(folder / "huge.msi", update_delta::kMaxInstallerSize + 1);
    EXPECT_FALSE(update_delta::read_verified(folder / "huge.msi", digest));
}

TEST(InstallerCache, CachedInstallerNeedsTheOffersSignature)
{
    test_support::TempFolder folder;
    test_support::UpdateSigner signer;
    std::string installer = "the new installer";
    auto offer = signer.offer(installer);
    write(folder / "0.10.129.msi", installer);
    EXPECT_EQ(update_delta::cached_installer(offer, folder / "0.10.129.msi"), installer);
    write(folder / "0.10.129.msi", "tampered installer");
    EXPECT_FALSE(update_delta::cached_installer(offer, folder / "0.10.129.msi"));
}

TEST(InstallerCache, FindBasePrefersBasesThenSearchesTheUpdaterFoldersInTemp)
{
    TemporaryFolder temporary;
    test_support::TempFolder downloads;
    std::string base = "installer of 0.10.128";
    auto digest = update_delta::sha256_hex(base);

    write(downloads / "bases" / "0.10.128.msi", base);
    EXPECT_EQ(update_delta::find_base(downloads.path(), "0.10.128", digest), base);

    // A cached file with another digest is passed over for the temporary folder.
    write(downloads / "bases" / "0.10.128.msi", "another build of 0.10.128");
    EXPECT_FALSE(update_delta::find_base(downloads.path(), "0.10.128", digest));
    auto tmp = temporary.folder.path();
    write(tmp / "Tollenbrook-0.10.128-updater-abc" / "Tollenbrook-0.10.128-installer.msi", base);
    EXPECT_EQ(update_delta::find_base(downloads.path(), "0.10.128", digest), base);
}

TEST(InstallerCache, FindBaseSkipsLinksAndFilesAndStopsAtTheNinthCandidate)
{
    TemporaryFolder temporary;
    test_support::TempFolder downloads;
    test_support::TempFolder elsewhere;
    std::string base = "installer of 0.10.128";
    auto digest = update_delta::sha256_hex(base);
    auto tmp = temporary.folder.path();

    write(elsewhere / "real" / "Tollenbrook-0.10.128-installer.msi", base);
    fs::create_directory_symlink(elsewhere / "real", tmp / "Tollenbrook-0.10.128-updater-link");
    write(tmp / "Tollenbrook-0.10.128-updater-file", base);
    EXPECT_FALSE(update_delta::find_base(downloads.path(), "0.10.128", digest))
        << "a linked folder and a plain file are no candidates";

    for (int i = 0; i < 8; ++i)
        fs::create_directory(tmp / ("Tollenbrook-0.10.128-updater-empty" + std::to_string(i)));
    write(tmp / "Tollenbrook-0.10.128-updater-ninth" / "Tollenbrook-0.10.128-installer.msi", base);
    // Listing order is the file system's: the ninth candidate holds the installer only when it is
    // listed after the eight empty ones, so check the bound where that holds.
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(tmp)) {
        auto name = entry.path().filename().string();
        if (name.starts_with("Tollenbrook-0.10.128-updater-")
            && fs::is_directory(fs::symlink_status(entry.path())))
            order.push_back(name);
    }
    bool ninth_is_last = order.size() == 9 && order.back().ends_with("ninth");
    auto found = update_delta::find_base(downloads.path(), "0.10.128", digest);
    if (ninth_is_last)
        EXPECT_FALSE(found) << "the search ends when a ninth candidate turns up";
    else
        EXPECT_TRUE(found);
}

TEST(InstallerCache, StoreKeepsOfferedAndRunningVersionsAndPrunesTheRest)
{
    test_support::TempFolder downloads;
    test_support::UpdateSigner signer;
    std::string installer = "installer of 0.10.130";
    auto offer = signer.offer(installer, "0.10.129", "0.10.130");
    auto bases = downloads / "bases";
    write(bases / "0.10.128.msi", "old");
    write(bases / "0.10.129.msi", "running");
    write(bases / "notes.txt", "kept");
    write(bases / "1.2.msi", "not a plain version");
    write(bases / "v1.2.3.msi", "not a plain version");
    write(bases / "abc.next", "not a uuid");
    write(bases / "0b5e2c1a-7f6d-4e3b-9a8c-1d2e3f4a5b6c.next", "leftover of a crash");

    EXPECT_EQ(update_delta::store_installer(downloads.path(), offer, installer), installer);
    EXPECT_EQ(names(bases),
        (std::vector<std::string> {
            "0.10.129.msi", "0.10.130.msi", "1.2.msi", "abc.next", "notes.txt", "v1.2.3.msi" }));
    EXPECT_EQ(
        update_delta::read_verified(bases / "0.10.130.msi", update_delta::sha256_hex(installer)), installer);
}

TEST(InstallerCache, StoreLeavesAMatchingFileAloneAndReplacesAWrongOne)
{
    test_support::TempFolder downloads;
    test_support::UpdateSigner signer;
    std::string installer = "installer of 0.10.129";
    auto offer = signer.offer(installer);
    auto target = downloads / "bases" / "0.10.129.msi";
    write(target, installer);
    write(downloads / "bases" / "0.10.100.msi", "stale");
    struct stat before { };
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    update_delta::store_installer(downloads.path(), offer, installer);
    struct stat after { };
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "no rewrite";
    EXPECT_FALSE(fs::exists(downloads / "bases" / "0.10.100.msi")) << "the prune still runs";

    write(target, "a damaged copy");
    update_delta::store_installer(downloads.path(), offer, installer);
    EXPECT_EQ(update_delta::read_verified(target, update_delta::sha256_hex(installer)), installer);
}

TEST(InstallerCache, StoreRefusesWhatItCannotVouchFor)
{
    test_support::TempFolder downloads;
    test_support::UpdateSigner signer;
    std::string installer = "installer";

    auto beta = signer.offer(installer, "0.10.128", "1.2.3-beta");
    EXPECT_EQ(update_delta::store_installer(downloads.path(), beta, installer), installer);
    EXPECT_FALSE(fs::exists(downloads / "bases")) << "a version that is not plain changes nothing";

    auto offer = signer.offer(installer);
    EXPECT_EQ(
        update_delta::store_installer(downloads.path(), offer, "a corrupt installer"), "a corrupt installer");
    EXPECT_FALSE(fs::exists(downloads / "bases")) << "bytes the signature does not cover are never cached";
}

}

namespace {

// A cancelled install must not wait for a gigabyte to be read and hashed: every long step looks at
// the stop and gives up, even where it would have found what it looks for.
TEST(InstallerCache, AStoppedStepFindsNothing)
{
    TemporaryFolder temporary;
    test_support::TempFolder downloads;
    test_support::UpdateSigner signer;
    std::string base = "installer of 0.10.128";
    auto digest = update_delta::sha256_hex(base);
    write(downloads / "bases" / "0.10.128.msi", base);
    write(temporary.folder / "Tollenbrook-0.10.128-updater-a" / "Tollenbrook-0.10.128-installer.msi", base);
    std::string installer = "the new installer";
    auto offer = signer.offer(installer);
    write(downloads / "bases" / "0.10.129.msi", installer);

    std::stop_source running;
    ASSERT_EQ(update_delta::find_base(downloads.path(), "0.10.128", digest, running.get_token()), base);
    ASSERT_EQ(
        update_delta::cached_installer(offer, downloads / "bases" / "0.10.129.msi", running.get_token()),
        installer);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(update_delta::find_base(downloads.path(), "0.10.128", digest, stopped.get_token()));
    fs::remove(downloads / "bases" / "0.10.128.msi");
    EXPECT_FALSE(update_delta::find_base(downloads.path(), "0.10.128", digest, stopped.get_token()))
        << "nor in the temporary folder";
    EXPECT_FALSE(update_delta::read_verified(
        temporary.folder / "Tollenbrook-0.10.128-updater-a" / "Tollenbrook-0.10.128-installer.msi", digest,
        stopped.get_token()));
    EXPECT_FALSE(
        update_delta::cached_installer(offer, downloads / "bases" / "0.10.129.msi", stopped.get_token()));
    EXPECT_EQ(update_delta::verify_signature(offer, installer, stopped.get_token()),
        std::unexpected(std::string("Update signature verification failed: cancelled")));

    // A stop that comes once the read of a large installer has begun ends the step within a
    // part of the file: the digest and the signature below would accept it if it were read to
    // its end. Sparse files are large at no cost on disk; what the step still touched after the
    // stop is measured as resident memory.
    constexpr std::size_t kLarge = 256u << 20;
    constexpr std::size_t kMiB = 1u << 20;
    std::string zeros(kLarge, '\0');
    auto large_digest = update_delta::sha256_hex(zeros);
    auto large_offer = signer.offer(zeros);
    zeros = std::string();
    auto sparse = [&](const fs::path& path) {
        fs::create_directories(path.parent_path());
        {
            std::ofstream touch(path, std::ios::binary | std::ios::trunc);
        }
        fs::resize_file(path, kLarge);
    };
    fs::path cached_base = downloads / "bases" / "0.10.128.msi";
    fs::path left_base
        = temporary.folder / "Tollenbrook-0.10.128-updater-a" / "Tollenbrook-0.10.128-installer.msi";
    fs::path cached_new = downloads / "bases" / "0.10.129.msi";
    struct Case {
        const char* why;
        std::function<bool(std::stop_token)> found;
    };
    const Case cases[] = {
        { "the base in the cache",
            [&](std::stop_token stop) {
                sparse(cached_base);
                return update_delta::find_base(downloads.path(), "0.10.128", large_digest, stop).has_value();
            } },
        { "the base an installer run left in the temporary folder",
            [&](std::stop_token stop) {
                fs::remove(cached_base);
                sparse(left_base);
                return update_delta::find_base(downloads.path(), "0.10.128", large_digest, stop).has_value();
            } },
        { "the cached installer of the offered version",
            [&](std::stop_token stop) {
                sparse(cached_new);
                return update_delta::cached_installer(large_offer, cached_new, stop).has_value();
            } },
    };
    for (const auto& c : cases) {
        // Past the sanitizer's marking of the fresh room, an eighth of it.
        support::StopOnGrowth stop(80 * kMiB);
        bool found = c.found(stop.token());
        std::size_t touched = stop.touched_after_stop();
        ASSERT_TRUE(stop.tripped()) << c.why << ": the step ended before the stop came";
        EXPECT_FALSE(found) << c.why;
        // A part is 16 MiB; the sanitizer's marking of the freed room adds an eighth of the file.
        EXPECT_LE(touched, kLarge / 3) << c.why;
    }
}

}
