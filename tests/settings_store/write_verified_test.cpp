// The verified replace on real files: what each failing step leaves on disk, and the read-back rule.

#include "settings_store/steps.h"
#include "settings_store/store_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using test_support::ReadBackFileSystem;
using test_support::StoreFolder;

constexpr std::string_view kOld = "{\"n\":1}";
constexpr std::string_view kOldBackup = "{\"n\":0}";
constexpr std::string_view kNew = "{\"n\":2}";

bool reads_as_object(std::string_view bytes) { return settings_store::parse_object(bytes).has_value(); }

TEST(WriteVerified, FirstSaveCreatesTheFolderAndBothFiles)
{
    StoreFolder store;
    ASSERT_FALSE(std::filesystem::exists(store.folder()));
    ASSERT_TRUE(settings_store::write_verified(store.place, store.folder(), kNew, reads_as_object));
    EXPECT_EQ(store.read("settings.json"), kNew);
    EXPECT_EQ(store.read("settings.backup.json"), kNew);
    EXPECT_EQ(store.entries(), (std::vector<std::string> { "settings.backup.json", "settings.json" }));
    EXPECT_TRUE(store.log.empty());
}

// Tests run as root, so a step is made to fail by putting a folder where its file must go.
// A folder at any step's file (left there by anyone) would fail every save: it is moved aside
// with what it holds, and the save goes through.
TEST(WriteVerified, AFolderInTheWayOfAnyStepIsMovedAsideAndTheSaveGoesThrough)
{
    for (std::string_view in_the_way :
        { "settings.next.json", "settings.backup.next.json", "settings.backup.json", "settings.json" }) {
        SCOPED_TRACE(in_the_way);
        StoreFolder store;
        store.write("settings.json", kOld);
        store.write("settings.backup.json", kOldBackup);
        std::filesystem::remove(store.file(in_the_way));
        std::filesystem::create_directories(store.file(in_the_way) / "child");

        auto saved = settings_store::write_verified(store.place, store.folder(), kNew, reads_as_object);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(store.read("settings.json"), kNew);
        EXPECT_EQ(store.read("settings.backup.json"), kNew);
        bool kept = false;
        for (const auto& entry : std::filesystem::directory_iterator(store.folder()))
            kept = kept || std::filesystem::exists(entry.path() / "child");
        EXPECT_TRUE(kept) << "what the folder held is kept aside";
    }
}

TEST(WriteVerified, AFileWhereTheFolderMustGo)
{
    StoreFolder store;
    test_support::write_file(store.folder(), "not a folder");
    auto saved
        = settings_store::write_verified(store.place, store.folder() / "deeper", kNew, reads_as_object);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "error.save");
    EXPECT_EQ(test_support::read_file(store.folder()), "not a folder");
}

// A read-back that fails must not replace either file: the caller is told "error.save" and keeps its
// document, and the next start still finds the last verified one.
TEST(WriteVerified, AFailedReadBackLeavesBothFilesUntouched)
{
    struct Case {
        const char* name;
        Result<std::optional<std::string>> read_back;
        std::function<bool(std::string_view)> verify;
    };
    const std::vector<Case> cases = {
        { "read error", std::unexpected(std::string("cannot read: Input/output error")), reads_as_object },
        { "file gone", std::optional<std::string>(), reads_as_object },
        { "truncated bytes", std::optional<std::string>("{\"n\":"), reads_as_object },
        { "reads but does not validate", std::optional<std::string>(std::string(kNew)),
            [](std::string_view) { return false; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFolder store;
        store.write("settings.json", kOld);
        store.write("settings.backup.json", kOldBackup);
        ReadBackFileSystem files(store.file("settings.next.json"), c.read_back);
        store.place.files = &files;

        auto saved = settings_store::write_verified(store.place, store.folder(), kNew, c.verify);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "error.save");
        EXPECT_EQ(store.read("settings.json"), kOld);
        EXPECT_EQ(store.read("settings.backup.json"), kOldBackup);
        EXPECT_FALSE(std::filesystem::exists(store.file("settings.backup.next.json")));
        ASSERT_EQ(store.log.size(), 1u);
    }
}

TEST(WriteVerified, TheBackupHoldsTheBytesThatWereReadBack)
{
    StoreFolder store;
    // Same document, different bytes: the backup must be what the disk gave back, not the buffer.
    ReadBackFileSystem files(store.file("settings.next.json"), std::optional<std::string>("{\"n\": 2}"));
    store.place.files = &files;
    ASSERT_TRUE(settings_store::write_verified(store.place, store.folder(), kNew, reads_as_object));
    EXPECT_EQ(store.read("settings.backup.json"), "{\"n\": 2}");
    EXPECT_EQ(store.read("settings.json"), kNew);
}

TEST(WriteVerified, LeftOverTemporariesAreOverwritten)
{
    StoreFolder store;
    store.write("settings.next.json", std::string(4096, 'z'));
    store.write("settings.backup.next.json", std::string(4096, 'y'));
    ASSERT_TRUE(settings_store::write_verified(store.place, store.folder(), kNew, reads_as_object));
    EXPECT_EQ(store.read("settings.json"), kNew);
    EXPECT_EQ(store.read("settings.backup.json"), kNew);
    EXPECT_EQ(store.entries(), (std::vector<std::string> { "settings.backup.json", "settings.json" }));
}

}

// A main file the load could not read is kept aside before the save replaces it, with one line
// naming it; an empty one, and one that reads, are simply replaced.
TEST(WriteVerified, AMainFileThatIsNotADocumentIsKeptAsideBeforeItIsReplaced)
{
    for (std::string_view main : { std::string_view("{\"n\":1,\"cut"), std::string_view(""), kOld }) {
        SCOPED_TRACE(main);
        StoreFolder store;
        store.write("settings.json", main);
        store.write("settings.backup.json", kOldBackup);
        auto saved = settings_store::write_verified(store.place, store.folder(), kNew, reads_as_object);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(store.read("settings.json"), kNew);
        std::vector<std::string> aside;
        for (const auto& entry : std::filesystem::directory_iterator(store.folder()))
            if (entry.path().filename().string().starts_with("settings.rejected-"))
                aside.push_back(entry.path().filename().string());
        bool damaged = main == "{\"n\":1,\"cut";
        ASSERT_EQ(aside.size(), damaged ? 1u : 0u);
        if (damaged) {
            EXPECT_EQ(store.read(aside[0]), main);
            ASSERT_EQ(store.log.size(), 1u);
            EXPECT_NE(store.log[0].find("settings.json"), std::string::npos) << store.log[0];
            EXPECT_NE(store.log[0].find(aside[0]), std::string::npos) << store.log[0];
        }
    }
}
