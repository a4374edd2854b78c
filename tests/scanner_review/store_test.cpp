// The store: opening, loading with its skips, notices and repairs, the settings file, the folder
// checks and writes, the legacy import and the folder clearing.

#include "fixture.h"
#include "support/file_size_limit.h"

#include "base/file.h"
#include "support/peak_memory.h"
#include "support/requirements.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <future>
#include <sstream>

using namespace review_test;
using scanner_review::Record;
using test_support::read_file;
using test_support::write_file;

namespace {

void put_png(const fs::path& root, const std::string& id, std::string bytes = "\x89PNG\r\n\x1a\nrest")
{
    write_file(scanner_review::image_path(root, id), bytes);
}

std::string text_of(const fs::path& file) { return read_file(file).value_or("<missing>"); }

// The names in a folder, sorted; none when it is missing.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (fs::directory_iterator listing(folder, ignored), end; !ignored && listing != end;
         listing.increment(ignored))
        names.push_back(listing->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using test_support::FileSizeLimit;

}

TEST_F(Review, OpeningAnEmptyRootCreatesItsFoldersAndOpensEmpty)
{
    // Locked access opens nothing and touches no file.
    EXPECT_EQ(
        scanner_review::store(app()), std::unexpected(std::string("Reviewer authorization is required.")));
    scanner_review::initialize(app());
    EXPECT_FALSE(fs::exists(home.root() / "data" / "tollenbrook"));

    unlock();
    // Two first calls at once: one opening, one store.
    auto other = std::async(std::launch::async, [this] { return scanner_review::store(app()); });
    auto shared = opened();
    auto second = other.get();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(shared, *second);
    auto locked = shared->lock();
    EXPECT_EQ((*locked)->root, root());
    EXPECT_TRUE(fs::is_directory(root() / "records") && fs::is_directory(root() / "images"));
    EXPECT_TRUE((*locked)->index.empty());
    EXPECT_EQ((*locked)->image_bytes, 0u);
    EXPECT_TRUE((*locked)->recording);
    EXPECT_FALSE((*locked)->full);
    EXPECT_FALSE((*locked)->last_error);
    EXPECT_FALSE(fs::exists(root() / "legacy-imported.json"));
}

// A file in place of the records or the images folder would fail every command with "Not a
// directory": it is moved aside with one line naming it, and the store opens.
TEST_F(Review, AFileWhereAFolderOfTheStoreGoesIsMovedAsideAndTheStoreOpens)
{
    for (const char* folder : { "records", "images" }) {
        SCOPED_TRACE(folder);
        scanner_review::forget_store_for_tests();
        fs::remove_all(root());
        test_support::write_file(root() / folder, "not a folder");
        unlock();
        auto shared = scanner_review::store(app());
        ASSERT_TRUE(shared.has_value()) << shared.error();
        EXPECT_TRUE(fs::is_directory(root() / folder));
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(root()))
            kept = kept
                || (entry.path().filename().string().starts_with(std::string(folder) + ".aside-")
                    && test_support::read_file(entry.path()) == "not a folder");
        EXPECT_TRUE(kept);
    }
}

// The image total counts images only: a temporary an interrupted write left is not one.
TEST(FolderBytes, ATemporaryIsNotCountedAsAnImage)
{
    test_support::TempFolder temp;
    test_support::write_file(temp / "a.png", std::string(100, 'x'));
    test_support::write_file(temp / "b.next-4f7e2a10-9b3c-4d5e-8f60-718293a4b5c6", std::string(1000, 'x'));
    EXPECT_EQ(scanner_review::folder_bytes(temp.path()), 100u);
}

TEST(RecordingSetting, OnlyABooleanEnabledMemberCounts)
{
    const std::pair<const char*, std::optional<bool>> cases[] = {
        { R"({"enabled":false})", false },
        { R"({"enabled":true,"x":1})", true },
        { R"({"enabled":"false"})", std::nullopt },
        { R"({"enabled":0})", std::nullopt },
        { R"([false])", std::nullopt },
        { "not json", std::nullopt },
        { "{}", std::nullopt },
        { R"({"x":[{"enabled":false}],"enabled":false} )", false },
        { R"({"enabled":[true],"enabled":true})", true },
        { R"({"enabled":false,"enabled":{}})", std::nullopt },
        { R"({"enabled":false} x)", std::nullopt },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(scanner_review::recording_setting(text), expected) << text;
    // The user may edit the file: a large one of tiny values is passed over, not built.
    std::string large = R"({"extra":[)";
    while (large.size() < 4 * test_support::MiB)
        large += "{},";
    large += R"({}],"enabled":false})";
    test_support::PeakMemory memory;
    EXPECT_EQ(scanner_review::recording_setting(large), false);
    EXPECT_LE(memory.peak(), test_support::MiB);
}

TEST(LoadRecords, SkipsFilesItDoesNotTakeAndNotesThoseItCannotRead)
{
    test_support::TempFolder root;
    put_record(root.path(), sample_record(uuid(1), 1, 1));
    // Named after another id, named only ".json", an extension in capitals.
    write_file(root / "records" / (uuid(2) + ".json"),
        scanner_review::record_file_text(sample_record(uuid(3), 3, 1)));
    write_file(root / "records" / ".json", scanner_review::record_file_text(sample_record(uuid(4), 4, 1)));
    write_file(root / "records" / (uuid(5) + ".JSON"),
        scanner_review::record_file_text(sample_record(uuid(5), 5, 1)));
    auto at_size = [](Record record, std::size_t size) {
        auto text = scanner_review::record_file_text(record);
        return text + std::string(size - text.size(), ' ');
    };
    write_file(root / "records" / (uuid(6) + ".json"), at_size(sample_record(uuid(6), 6, 1), 131'072));
    write_file(root / "records" / (uuid(7) + ".json"), at_size(sample_record(uuid(7), 7, 1), 131'073));
    // An id in plain 32-digit form is a UUID as well.
    auto plain = sample_record("0000000000004000800000000000000a", 10, 1);
    write_file(root / "records" / (plain.id + ".json"), scanner_review::record_file_text(plain));

    auto loaded = scanner_review::load_records(root.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_FALSE(loaded->notice);
    std::vector<std::string> ids;
    for (const auto& [id, record] : loaded->index)
        ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string> { uuid(1), uuid(6), plain.id }));

    write_file(root / "records" / (uuid(8) + ".json"), "{broken");
    loaded = scanner_review::load_records(root.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->notice, std::string(scanner_review::kUnreadableMetadata));
    EXPECT_EQ(loaded->index.size(), 3u);

    EXPECT_FALSE(scanner_review::load_records(root / "missing").has_value());
}

TEST(LoadRecords, RepairsOnlyUnfinishedRecordsOlderThanTwoMinutesAndOnlyInMemory)
{
    test_support::TempFolder root;
    std::uint64_t now = now_ms();
    struct Case {
        const char* why;
        std::uint64_t age;
        const char* image_state;
        const char* state;
        bool png;
        const char* expected_image_state;
        const char* expected_state;
    };
    const Case cases[] = {
        { "young pending stays", 110'000, "pending", "recognizing", true, "pending", "recognizing" },
        { "old pending with its PNG is ready", 130'000, "pending", "capturing", true, "ready",
            "interrupted" },
        { "old pending without PNG failed", 130'000, "pending", "recognizing", false, "failed",
            "interrupted" },
        { "a finished state stays", 130'000, "ready", "skipped", true, "ready", "skipped" },
        { "a record from the future counts as new", 0, "pending", "capturing", false, "pending",
            "capturing" },
    };
    unsigned n = 0;
    for (const auto& row : cases) {
        ++n;
        auto record = sample_record(uuid(n), n, row.age == 0 ? now + 1'000'000 : now - row.age);
        record.image_state = row.image_state;
        record.result = Value { { "state", row.state } };
        put_record(root.path(), record);
        if (row.png)
            put_png(root.path(), record.id);
    }
    auto before = text_of(scanner_review::record_path(root.path(), uuid(2)));
    auto loaded = scanner_review::load_records(root.path());
    ASSERT_TRUE(loaded.has_value());
    n = 0;
    for (const auto& row : cases) {
        ++n;
        const auto& record = loaded->index.at(uuid(n));
        EXPECT_EQ(record.image_state, row.expected_image_state) << row.why;
        EXPECT_EQ(record.result["state"], row.expected_state) << row.why;
    }
    EXPECT_EQ(text_of(scanner_review::record_path(root.path(), uuid(2))), before);
}

TEST(CheckFolder, TakesOnlyAPlainDirectory)
{
    test_support::TempFolder root;
    fs::create_directory(root / "folder");
    fs::create_directory_symlink(root / "folder", root / "link");
    write_file(root / "file", "x");
    EXPECT_TRUE(scanner_review::check_folder(root / "folder").has_value());
    EXPECT_EQ(scanner_review::check_folder(root / "link"),
        std::unexpected(std::string("Review folders cannot be symbolic links or junctions.")));
    EXPECT_EQ(
        scanner_review::check_folder(root / "file"), std::unexpected(std::string("Invalid review folder.")));
    EXPECT_FALSE(scanner_review::check_folder(root / "missing").has_value());
}

TEST(WriteAtomic, LeavesNoTemporaryAfterSuccessAndTheOldTargetAfterAFailure)
{
    test_support::TempFolder root;
    ASSERT_TRUE(scanner_review::write_atomic(root / "settings.json", R"({"enabled":true})").has_value());
    ASSERT_TRUE(scanner_review::write_next(root / "other.json", "{}").has_value());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "other.json", "settings.json" }));

    // A folder in the target's place, too long a name to be moved aside, cannot be renamed over.
    auto taken = root / (std::string(210, 't') + ".json");
    fs::create_directories(taken / "inside");
    EXPECT_FALSE(scanner_review::write_atomic(taken, "{}").has_value());
    EXPECT_TRUE(fs::is_directory(taken / "inside"));
}

TEST(WriteAtomic, AFailedWriteRemovesItsTemporary)
{
    using Write = Result<void> (*)(const fs::path&, std::string_view);
    struct Case {
        const char* why;
        Write write;
        std::size_t limit; // file-size limit during the write, 0 for none
    };
    const Case cases[] = {
        { "a uniquely named temporary cut short by a full disk", scanner_review::write_atomic, 1024 },
        { "the fixed temporary cut short by a full disk", scanner_review::write_next, 1024 },
        { "a uniquely named temporary that cannot be renamed over a folder", scanner_review::write_atomic,
            0 },
        { "the fixed temporary that cannot be renamed over a folder", scanner_review::write_next, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test_support::TempFolder root;
        // A name too long to be moved aside with a suffix, so that a folder there stays in the way.
        const std::string name = std::string(210, 't') + ".json";
        auto target = root / name;
        if (c.limit == 0)
            fs::create_directories(target / "inside");
        Result<void> written;
        {
            FileSizeLimit limit(c.limit == 0 ? RLIM_INFINITY : c.limit);
            ASSERT_TRUE(limit.set());
            written = c.write(target, std::string(64 * 1024, 'x'));
        }
        EXPECT_FALSE(written.has_value());
        // Only the folder that stood in the target's way, when there was one.
        EXPECT_EQ(names_in(root.path()),
            c.limit == 0 ? std::vector<std::string> { name } : std::vector<std::string> {});
    }
}

// A write cut short by a full disk: its temporary would count toward the image total until a
// clear, and the list's reload would replace the failure before any page showed it.
TEST_F(Review, AFullDiskLeavesNoTemporaryAndItsFailureReachesTheList)
{
    unlock();
    auto first = scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr);
    ASSERT_TRUE(first.has_value());
    // Noise, so that its PNG is far larger than a record file.
    std::vector<std::uint8_t> pixels(64 * 64 * 4);
    std::uint32_t state = 12345;
    for (auto& byte : pixels) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    auto error_of_page = [&] {
        auto page = scanner_review::list(app(), "all", "", 0);
        EXPECT_TRUE(page.has_value()) << page.error();
        return page ? (*page)["error"] : Value();
    };

    std::string image_failure;
    {
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.set());
        scanner_review::image(app(), *first, pixels, 64, 64, 0, 0, 0, 0, 64, 64, "regular");
        auto stored = wait_for_image(*first);
        EXPECT_EQ(stored.image_state, "failed");
        image_failure = stored.image_error.value_or("");
    }
    EXPECT_FALSE(image_failure.empty());
    EXPECT_EQ(error_of_page(), image_failure);
    EXPECT_EQ(names_in(root() / "images"), std::vector<std::string> {});
    EXPECT_EQ(scanner_review::list(app(), "all", "", 0).value()["bytes"], 0);

    {
        FileSizeLimit limit(16);
        ASSERT_TRUE(limit.set());
        EXPECT_FALSE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr).has_value());
    }
    EXPECT_TRUE(error_of_page().is_string());
    EXPECT_EQ(names_in(root() / "records"), std::vector<std::string> { *first + ".json" });

    // Written again, the store is well and says so.
    ASSERT_TRUE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr).has_value());
    EXPECT_TRUE(error_of_page().is_null());
}

TEST_F(Review, TheRecordLimitStopsLoadingAndRecording)
{
    fs::create_directories(root() / "records");
    // The smallest valid records, written plainly: twenty thousand of them are read twice.
    std::string text = R"({"id":"ID","number":1,"createdAt":1,"version":"","pipeline":6,"shortcut":"",)"
                       R"("mode":"","config":null,"imageState":"none","result":null,"annotation":{}})";
    for (unsigned n = 1; n <= scanner_review::kRecordLimit + 1; ++n) {
        auto record = text;
        record.replace(record.find("ID"), 2, uuid(n));
        auto path = scanner_review::record_path(root(), uuid(n));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
        ::close(fd);
    }
    // A valid record follows the 20,000th whatever the listing's order, so the limit's notice is
    // the last one even when the broken file came before it.
    write_file(scanner_review::record_path(root(), uuid(0)), "{broken");
    unlock();
    auto page = scanner_review::list(app(), "all", "", 0);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ((*page)["total"], 20'000);
    EXPECT_EQ((*page)["error"], std::string(scanner_review::kRecordLimitReached));
    EXPECT_EQ((*page)["enabled"], true);
    EXPECT_EQ((*page)["recording"], false);
    EXPECT_EQ((*page)["storageFull"], true);
    EXPECT_FALSE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr).has_value());

    // One record less and one more can be recorded.
    auto first = (*page)["records"][0]["id"].get<std::string>();
    ASSERT_TRUE(scanner_review::delete_command(window("main"), first).has_value());
    EXPECT_TRUE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr).has_value());
    EXPECT_FALSE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr).has_value());
}

// ---------------------------------------------------------------------------------------------
// Legacy import

struct Legacy : Review {
    fs::path release = home.root() / "config" / "local.tollenbrook.desktop" / "scanner-review" / "v1";
    fs::path dev = home.root() / "config" / "local.tollenbrook.desktop.dev" / "scanner-review" / "v1";

    Record labelled(unsigned n, std::uint64_t updated_at, const char* note)
    {
        auto record = sample_record(uuid(n), n, now_ms());
        record.annotation.updated_at = updated_at;
        record.annotation.note = note;
        return record;
    }
    std::vector<fs::path> roots() { return { release, dev }; }
    Result<void> migrate() { return scanner_review::migrate_legacy(root(), roots()); }
    std::string history() { return text_of(root() / "legacy-imported.json"); }
    Record in_index_of_root(const std::string& id)
    {
        auto loaded = scanner_review::load_records(root());
        EXPECT_TRUE(loaded.has_value());
        return loaded && loaded->index.contains(id) ? loaded->index.at(id) : Record {};
    }
};

TEST_F(Legacy, TheRootsAreTheReleaseAndDevelopmentFoldersOfTheRoamingData)
{
    auto roots = scanner_review::legacy_roots(app());
    ASSERT_TRUE(roots.has_value());
    EXPECT_EQ(*roots, this->roots());
}

TEST_F(Legacy, ARecordIsImportedOnceInItsLatestLabelledVersion)
{
    fs::create_directories(root() / "records");
    put_record(release, labelled(1, 5, "release"));
    put_record(dev, labelled(1, 7, "dev"));
    put_record(release, labelled(2, 4, "release first"));
    put_record(dev, labelled(2, 4, "dev second"));
    put_record(root(), labelled(3, 9, "current"));
    put_record(release, labelled(3, 9, "legacy"));
    put_png(release, uuid(1));
    put_png(root(), uuid(1));
    ASSERT_TRUE(migrate().has_value());

    auto loaded = scanner_review::load_records(root());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->index.at(uuid(1)).annotation.note, "dev");
    EXPECT_EQ(loaded->index.at(uuid(2)).annotation.note, "release first");
    EXPECT_EQ(loaded->index.at(uuid(3)).annotation.note, "current");
    EXPECT_EQ(history(), "[\"" + uuid(1) + "\",\"" + uuid(2) + "\",\"" + uuid(3) + "\"]");

    // Already imported: a changed legacy record, or one deleted here, is not brought back.
    put_record(release, labelled(1, 50, "changed"));
    fs::remove(scanner_review::record_path(root(), uuid(2)));
    auto before = history();
    ASSERT_TRUE(migrate().has_value());
    EXPECT_EQ(history(), before);
    EXPECT_FALSE(fs::exists(scanner_review::record_path(root(), uuid(2))));
    EXPECT_EQ(in_index_of_root(uuid(1)).annotation.note, "dev");
}

TEST_F(Legacy, ImagesAreCopiedCheckedAndNeverOverwritten)
{
    fs::create_directories(root() / "records");
    auto ready = labelled(1, 1, "");
    ready.image_state = "ready";
    put_record(release, ready);
    auto pending = labelled(2, 1, "");
    pending.image_state = "pending";
    pending.created_at = now_ms() - 200'000;
    put_record(release, pending);
    auto with_image = labelled(3, 1, "");
    with_image.image_state = "ready";
    put_record(release, with_image);
    put_png(release, uuid(3), "\x89PNG\r\n\x1a\nthree");
    auto short_image = labelled(4, 1, "");
    put_record(release, short_image);
    put_png(release, uuid(4), "\x89PNG\r\n\x1a");
    auto later = labelled(5, 1, "");
    put_record(release, later);

    ASSERT_TRUE(migrate().has_value());
    auto loaded = scanner_review::load_records(root());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->index.at(uuid(1)).image_state, "failed");
    EXPECT_EQ(loaded->index.at(uuid(1)).image_error, "Original capture was not found.");
    EXPECT_EQ(loaded->index.at(uuid(2)).image_state, "failed"); // the loader's repair, no PNG
    EXPECT_FALSE(loaded->index.at(uuid(2)).image_error);
    EXPECT_EQ(text_of(scanner_review::image_path(root(), uuid(3))), "\x89PNG\r\n\x1a\nthree");
    // The short image keeps its record out; the record after it is imported all the same.
    EXPECT_FALSE(loaded->index.contains(uuid(4)));
    EXPECT_TRUE(loaded->index.contains(uuid(5)));
    EXPECT_EQ(history(), "[\"" + uuid(1) + "\",\"" + uuid(2) + "\",\"" + uuid(3) + "\",\"" + uuid(5) + "\"]");
    // The legacy folder is as it was.
    EXPECT_EQ(
        text_of(scanner_review::record_path(release, uuid(1))), scanner_review::record_file_text(ready));
    EXPECT_EQ(text_of(scanner_review::image_path(release, uuid(4))), "\x89PNG\r\n\x1a");

    // Mended, the next attempt takes it; an identical copy is left alone, a different one keeps
    // only its own record out.
    put_png(release, uuid(4), "\x89PNG\r\n\x1a\nfour");
    put_png(root(), uuid(4), "\x89PNG\r\n\x1a\nfour");
    auto written_at = fs::last_write_time(scanner_review::image_path(root(), uuid(4)));
    put_record(release, labelled(6, 1, ""));
    put_png(release, uuid(6), "\x89PNG\r\n\x1a\nsix");
    put_png(root(), uuid(6), "\x89PNG\r\n\x1a\nother");
    put_record(release, labelled(7, 1, ""));
    ASSERT_TRUE(migrate().has_value());
    EXPECT_EQ(fs::last_write_time(scanner_review::image_path(root(), uuid(4))), written_at);
    EXPECT_TRUE(fs::exists(scanner_review::record_path(root(), uuid(4))));
    EXPECT_FALSE(fs::exists(scanner_review::record_path(root(), uuid(6))));
    EXPECT_EQ(text_of(scanner_review::image_path(root(), uuid(6))), "\x89PNG\r\n\x1a\nother");
    EXPECT_TRUE(fs::exists(scanner_review::record_path(root(), uuid(7))));
}

// Each row puts one bad candidate (record 2) between two good ones: every opening of the store
// succeeds, imports the good ones, names the bad one's file and its fault once on stderr, and
// leaves every legacy file as it was.
TEST_F(Legacy, ACandidateThatCannotBeImportedIsSkippedByNameAndTheRestImports)
{
    struct Case {
        const char* why;
        std::function<void(Legacy&)> spoil;
        std::function<fs::path(Legacy&)> named;
        const char* reason;
    };
    auto legacy_image = [](Legacy& t) { return scanner_review::image_path(t.release, uuid(2)); };
    auto current_image = [](Legacy& t) { return scanner_review::image_path(t.root(), uuid(2)); };
    auto legacy_record = [](Legacy& t) { return scanner_review::record_path(t.release, uuid(2)); };
    constexpr const char* kInvalid = "A legacy review image is invalid. Original files were kept.";
    constexpr const char* kDiffer = "Review image copies differ. Original files were kept.";
    const Case cases[] = {
        { "an image of 7 bytes is no PNG", [](Legacy& t) { put_png(t.release, uuid(2), "\x89PNG\r\n\x1a"); },
            legacy_image, kInvalid },
        { "an image with other first bytes is no PNG",
            [](Legacy& t) { put_png(t.release, uuid(2), "GIF89a-and-more"); }, legacy_image, kInvalid },
        { "an image larger than any crop is not read",
            [](Legacy& t) {
                put_png(t.release, uuid(2));
                fs::resize_file(
                    scanner_review::image_path(t.release, uuid(2)), scanner_review::kLargestImage + 1);
            },
            legacy_image, kInvalid },
        { "a current copy with other bytes",
            [](Legacy& t) {
                put_png(t.release, uuid(2), "\x89PNG\r\n\x1a\nlegacy");
                put_png(t.root(), uuid(2), "\x89PNG\r\n\x1a\ncurrent");
            },
            current_image, kDiffer },
        { "a current copy of another size is not read",
            [](Legacy& t) {
                put_png(t.release, uuid(2));
                put_png(t.root(), uuid(2));
                fs::resize_file(scanner_review::image_path(t.root(), uuid(2)), std::uintmax_t(1) << 40);
            },
            current_image, kDiffer },
        { "a damaged legacy record file",
            [](Legacy& t) { write_file(scanner_review::record_path(t.release, uuid(2)), "{broken"); },
            legacy_record, "" },
        { "a damaged current record file of the same id",
            [](Legacy& t) { write_file(scanner_review::record_path(t.root(), uuid(2)), "{broken"); },
            [](Legacy& t) { return scanner_review::record_path(t.root(), uuid(2)); }, "" },
    };
    unlock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::error_code ignored;
        fs::remove_all(root(), ignored);
        fs::remove_all(release, ignored);
        fs::create_directories(root() / "records");
        fs::create_directories(root() / "images");
        put_record(release, labelled(1, 1, "before"));
        put_record(release, labelled(2, 1, "bad"));
        put_record(release, labelled(3, 1, "after"));
        c.spoil(*this);
        std::map<fs::path, std::uintmax_t> sizes;
        for (const auto& entry : fs::recursive_directory_iterator(release))
            sizes[entry.path()] = entry.is_regular_file() ? entry.file_size() : 0;

        for (const char* attempt : { "first opening", "a later one" }) {
            SCOPED_TRACE(attempt);
            scanner_review::forget_store_for_tests();
            testing::internal::CaptureStderr();
            auto shared = scanner_review::store(app());
            auto said = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(shared.has_value()) << shared.error();
            auto page = scanner_review::list(app(), "all", "", 0);
            ASSERT_TRUE(page.has_value()) << page.error();
            EXPECT_EQ((*page)["total"], 2);
            EXPECT_EQ((*page)["bytes"],
                std::string_view(c.why).find("current copy") != std::string_view::npos
                    ? fs::file_size(current_image(*this))
                    : 0u);
            EXPECT_EQ(history(), "[\"" + uuid(1) + "\",\"" + uuid(3) + "\"]");
            auto file = c.named(*this).string();
            // A damaged record of the store itself is also said to be left out of it.
            bool current = c.named(*this) == scanner_review::record_path(root(), uuid(2));
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), current ? 2 : 1) << said;
            EXPECT_NE(said.find(file), std::string::npos) << said;
            EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        }
        EXPECT_EQ(in_index(uuid(3)).annotation.note, "after");
        if (c.named(*this) != scanner_review::record_path(root(), uuid(2))) {
            EXPECT_FALSE(fs::exists(scanner_review::record_path(root(), uuid(2))));
        }
        for (const auto& [path, size] : sizes)
            EXPECT_EQ(fs::is_regular_file(path) ? fs::file_size(path) : 0, size) << path;
    }
}

// A sparse file just under the store's whole image total that starts like a PNG: were it read
// and copied, the opening would hold its lock for minutes, take gigabytes of memory and leave the
// store one byte short of full.
TEST_F(Legacy, AnImageLargerThanAnyCropIsSkippedWithoutBeingRead)
{
    fs::create_directories(root() / "records");
    put_record(release, labelled(1, 1, "before"));
    put_png(release, uuid(1));
    put_record(release, labelled(2, 1, "huge"));
    auto huge = scanner_review::image_path(release, uuid(2));
    put_png(release, uuid(2));
    const std::uintmax_t kHugeSize = scanner_review::kImageLimit - 1;
    fs::resize_file(huge, kHugeSize);

    unlock();
    support::PeakMemory window;
    auto shared = scanner_review::store(app());
    auto peak = window.peak();
    ASSERT_TRUE(shared.has_value()) << shared.error();
    EXPECT_LE(peak, 8 * support::MiB);
    EXPECT_EQ(fs::file_size(huge), kHugeSize) << "the legacy file is kept";
    EXPECT_TRUE(fs::exists(scanner_review::record_path(root(), uuid(1))));
    EXPECT_FALSE(fs::exists(scanner_review::image_path(root(), uuid(2))));
    EXPECT_EQ(history(), "[\"" + uuid(1) + "\"]");
    auto page = scanner_review::list(app(), "all", "", 0);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ((*page)["bytes"], fs::file_size(scanner_review::image_path(root(), uuid(1))));
    EXPECT_EQ((*page)["recording"], true);
    EXPECT_TRUE(scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr).has_value());
}

// A legacy root may hold more records than the store: what it has no room for is left for a
// later opening, and what was imported before never counts against the legacy loader's limit.
TEST_F(Legacy, NoMoreIsImportedThanTheStoreHasRoomFor)
{
    fs::create_directories(root() / "records");
    // Only the names count for the room; the import never reads the current files of other ids.
    for (unsigned n = 100; n < 100 + scanner_review::kRecordLimit - 1; ++n) {
        int fd = ::open(scanner_review::record_path(root(), uuid(n)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    for (unsigned n : { 1u, 2u, 3u })
        put_record(release, labelled(n, 1, ""));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(migrate().has_value());
    auto said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(history(), "[\"" + uuid(1) + "\"]");
    EXPECT_NE(said.find("2 legacy records were left for a later opening"), std::string::npos) << said;

    fs::remove(scanner_review::record_path(root(), uuid(100)));
    fs::remove(scanner_review::record_path(root(), uuid(101)));
    ASSERT_TRUE(migrate().has_value());
    EXPECT_EQ(history(), "[\"" + uuid(1) + "\",\"" + uuid(2) + "\",\"" + uuid(3) + "\"]");
}

TEST_F(Legacy, RecordsAlreadyImportedAreNotReadAgainNorCountedTowardTheLimit)
{
    fs::create_directories(root() / "records");
    // Ids in the history whose legacy files are empty: read, each would be a damaged record; counted,
    // they would fill the loader's limit before the new record is reached.
    std::vector<std::string> imported;
    fs::create_directories(release / "records");
    for (unsigned n = 100; n < 100 + scanner_review::kRecordLimit; ++n) {
        imported.push_back(uuid(n));
        int fd = ::open(scanner_review::record_path(release, uuid(n)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    write_file(root() / "legacy-imported.json", base::json::to_text(imported));
    put_record(release, labelled(1, 1, "new"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(migrate().has_value());
    auto said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "");
    EXPECT_EQ(in_index_of_root(uuid(1)).annotation.note, "new");
}

// Legacy records that the loader reads but whose indented text passes the file limit.
TEST_F(Legacy, ARecordTooLargeToStoreIsShrunkOrLeftOutAndTheRestImports)
{
    fs::create_directories(root() / "records");
    auto write_compact = [&](const Record& record) {
        write_file(
            scanner_review::record_path(release, record.id), scanner_review::record_compact_text(record));
    };
    // A trigger holding 20,000 held codes: compact it passes, indented every code takes a line.
    auto held = labelled(1, 1, "held");
    held.trigger = Value { { "ageMs", 3 }, { "held", Value::array() }, { "key", "Mouse4" } };
    for (int at = 0; at < 20'000; ++at)
        held.trigger["held"].push_back(at);
    write_compact(held);
    // A note that fills the file: no free member can make room for it.
    auto note = labelled(2, 1, "");
    note.image_state = "ready";
    note.annotation.note = std::string(
        scanner_review::kRecordFileLimit - scanner_review::record_compact_text(note).size(), 'n');
    write_compact(note);
    put_png(release, uuid(2));
    write_compact(labelled(3, 1, "after"));
    for (unsigned n : { 1u, 2u }) {
        auto size = fs::file_size(scanner_review::record_path(release, uuid(n)));
        ASSERT_LE(size, scanner_review::kRecordFileLimit) << "the loader reads it";
    }

    unlock();
    auto shared = opened();
    ASSERT_TRUE(shared);
    auto imported = in_index(uuid(1));
    EXPECT_EQ(imported.annotation.note, "held");
    EXPECT_EQ(imported.trigger, Value({ { "ageMs", 3 }, { "key", "Mouse4" }, { "truncated", true } }));
    EXPECT_EQ(in_index(uuid(3)).annotation.note, "after");
    {
        auto locked = shared->lock();
        EXPECT_FALSE((*locked)->index.contains(uuid(2)));
    }
    EXPECT_FALSE(fs::exists(scanner_review::image_path(root(), uuid(2)))) << "nothing of it is copied";
    EXPECT_EQ(history(), "[\"" + uuid(1) + "\",\"" + uuid(3) + "\"]");
}

TEST_F(Legacy, TheHistoryMustBeAnArrayOfTexts)
{
    fs::create_directories(root());
    put_record(release, labelled(1, 1, ""));
    for (const char* bad : { "1", "{}", "[1]", "[] x", "[\"a\",]" }) {
        write_file(root() / "legacy-imported.json", bad);
        EXPECT_EQ(migrate(),
            std::unexpected(
                std::string("Review migration history could not be read. Original files were kept.")))
            << bad;
        EXPECT_FALSE(fs::exists(scanner_review::record_path(root(), uuid(1)))) << bad;
    }
    write_file(root() / "legacy-imported.json", " [ ] ");
    EXPECT_TRUE(migrate().has_value());
    EXPECT_TRUE(fs::exists(scanner_review::record_path(root(), uuid(1))));
}

// The bytes this process has written so far, as the kernel counts them.
std::uint64_t bytes_written()
{
    std::istringstream io(text_of("/proc/self/io"));
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// The import runs under the opening lock: what it writes must grow with the records, not with
// their square.
TEST_F(Legacy, AManyRecordImportWritesItsHistoryInBatches)
{
    fs::create_directories(root() / "records");
    constexpr unsigned kRecords = 150;
    for (unsigned n = 1; n <= kRecords; ++n) {
        write_file(scanner_review::record_path(release, uuid(n)),
            scanner_review::record_file_text(labelled(n, 1, "")));
    }
    auto before = bytes_written();
    ASSERT_TRUE(migrate().has_value());
    auto written = bytes_written() - before;
    ASSERT_EQ(history().size(), kRecords * 39 + 1);
    std::uint64_t records = 0;
    for (unsigned n = 1; n <= kRecords; ++n)
        records += fs::file_size(scanner_review::record_path(root(), uuid(n)));
    // Once per record the history alone would write about 440 kB here.
    EXPECT_LE(written, records + 4 * history().size() + 64 * 1024) << records;
}

TEST_F(Legacy, AnUnreadableLegacyRecordKeepsOnlyItsOwnIdOut)
{
    fs::create_directories(root());
    put_record(release, labelled(1, 1, ""));
    write_file(scanner_review::record_path(release, uuid(2)), "{broken");
    // A readable copy in another root waits as well, so that the mended file still counts.
    put_record(dev, labelled(2, 1, "dev"));
    ASSERT_TRUE(migrate().has_value());
    EXPECT_TRUE(fs::exists(scanner_review::record_path(root(), uuid(1))));
    EXPECT_FALSE(fs::exists(scanner_review::record_path(root(), uuid(2))));
    EXPECT_EQ(text_of(scanner_review::record_path(release, uuid(2))), "{broken");

    put_record(release, labelled(2, 9, "release, mended"));
    ASSERT_TRUE(migrate().has_value());
    EXPECT_EQ(in_index_of_root(uuid(2)).annotation.note, "release, mended");
}

TEST_F(Legacy, SettingsAreCopiedOnlyWhenTheStoreHasNone)
{
    fs::create_directories(root());
    write_file(dev / "settings.json", R"({"enabled":false} )");
    ASSERT_TRUE(migrate().has_value());
    EXPECT_EQ(text_of(root() / "settings.json"), R"({"enabled":false} )");
    write_file(release / "settings.json", R"({"enabled":true})");
    ASSERT_TRUE(migrate().has_value());
    EXPECT_EQ(text_of(root() / "settings.json"), R"({"enabled":false} )");
    // No legacy records: no history is written.
    EXPECT_FALSE(fs::exists(root() / "legacy-imported.json"));
}

TEST_F(Legacy, AnUnreadableHistoryImportsNothingAndTheStoreOpensAllTheSame)
{
    put_record(release, labelled(1, 1, "kept"));
    write_file(root() / "legacy-imported.json", "{}");
    unlock();
    testing::internal::CaptureStderr();
    auto shared = scanner_review::store(app());
    auto said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(shared.has_value()) << shared.error();
    EXPECT_NE(said.find((root() / "legacy-imported.json").string()), std::string::npos) << said;
    EXPECT_EQ(text_of(root() / "legacy-imported.json"), "{}");
    {
        auto locked = (*shared)->lock();
        EXPECT_TRUE((*locked)->index.empty());
    }
    // Mended, the next start imports.
    write_file(root() / "legacy-imported.json", "[]");
    scanner_review::forget_store_for_tests();
    EXPECT_EQ(in_index(uuid(1)).annotation.note, "kept");
}

// ---------------------------------------------------------------------------------------------
// Folder clearing

struct Clearing : Review {
    void SetUp() override
    {
        unlock();
        for (unsigned n = 1; n <= 3; ++n) {
            put_record(root(), sample_record(uuid(n), n, n));
            put_png(root(), uuid(n));
        }
        write_file(root() / "settings.json", R"({"enabled":true})");
        write_file(root() / "legacy-imported.json", "[]");
        opened();
    }
    Result<Value> clear()
    {
        auto locked = opened()->lock();
        return scanner_review::clear_folder(**locked);
    }
    std::size_t files_in(const char* folder) const
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(root() / folder), {}));
    }
};

TEST_F(Clearing, RemovesEveryFileOfBothFoldersAndResetsTheStore)
{
    // A record whose file went by hand still counts as deleted; a leftover temporary is a file.
    fs::remove(scanner_review::record_path(root(), uuid(3)));
    write_file(root() / "images" / (uuid(9) + ".next-1234"), "partial");
    edit_store([](scanner_review::ReviewStore& store) {
        store.full = true;
        store.last_error = "earlier";
    });
    EXPECT_EQ(clear(), (Value { { "deleted", 3 }, { "files", 6 } }));
    EXPECT_EQ(files_in("images") + files_in("records"), 0u);
    EXPECT_TRUE(fs::exists(root() / "settings.json") && fs::exists(root() / "legacy-imported.json"));
    edit_store([](scanner_review::ReviewStore& store) {
        EXPECT_TRUE(store.index.empty());
        EXPECT_EQ(store.image_bytes, 0u);
        EXPECT_FALSE(store.full);
        EXPECT_FALSE(store.last_error);
    });
    EXPECT_EQ(clear(), (Value { { "deleted", 0 }, { "files", 0 } }));
}

TEST_F(Clearing, AnythingButPlainFilesStopsItBeforeAnythingIsRemoved)
{
    struct Case {
        const char* why;
        std::function<void()> arrange;
        std::function<void()> undo;
        const char* error;
    };
    auto elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    const Case cases[] = {
        { "a folder inside images", [&] { fs::create_directory(root() / "images" / "sub"); },
            [&] { fs::remove(root() / "images" / "sub"); },
            "An unexpected entry was found in the review folder. No files were cleared." },
        { "a link inside records", [&] { fs::create_symlink(elsewhere, root() / "records" / "link.json"); },
            [&] { fs::remove(root() / "records" / "link.json"); },
            "An unexpected entry was found in the review folder. No files were cleared." },
        { "records replaced by a link",
            [&] {
                fs::rename(root() / "records", home.root() / "records.moved");
                fs::create_directory_symlink(home.root() / "records.moved", root() / "records");
            },
            [&] {
                fs::remove(root() / "records");
                fs::rename(home.root() / "records.moved", root() / "records");
            },
            "Review folders cannot be symbolic links or junctions." },
        { "images is a file",
            [&] {
                fs::rename(root() / "images", home.root() / "images.moved");
                write_file(root() / "images", "x");
            },
            [&] {
                fs::remove(root() / "images");
                fs::rename(home.root() / "images.moved", root() / "images");
            },
            "Invalid review folder." },
    };
    for (const auto& row : cases) {
        row.arrange();
        EXPECT_EQ(clear(), std::unexpected(std::string(row.error))) << row.why;
        row.undo();
        EXPECT_EQ(files_in("images"), 3u) << row.why;
        EXPECT_EQ(files_in("records"), 3u) << row.why;
    }
}

TEST_F(Clearing, AFileThatCannotBeRemovedKeepsItsRecordAndTheTotal)
{
    // An immutable file stands for one held open by another program.
    auto held = scanner_review::image_path(root(), uuid(2));
    int fd = ::open(held.c_str(), O_RDONLY);
    int flags = 0;
    bool immutable = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    TB_REQUIRE(
        immutable, "the temporary folder's file system must take the immutable attribute (root on ext4)");
    auto cleared = clear();
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    const std::string text
        = "Some review files could not be removed. Close any apps using them and retry Clear folder.";
    EXPECT_EQ(cleared, std::unexpected(text));
    EXPECT_EQ(files_in("images"), 1u);
    EXPECT_EQ(files_in("records"), 0u);
    edit_store([&](scanner_review::ReviewStore& store) {
        EXPECT_EQ(store.last_error, text);
        EXPECT_TRUE(store.index.empty());
        EXPECT_EQ(store.image_bytes, fs::file_size(held));
    });
}
