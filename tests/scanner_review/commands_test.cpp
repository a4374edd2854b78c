// Reviewer access and the Scan Review page's commands, called as the command table calls them.

#include "fixture.h"

#include "base/encoding.h"
#include "support/json_text.h"
#include "support/peak_memory.h"

#include <future>

using namespace review_test;
using scanner_review::Record;
using test_support::read_file;
using test_support::write_file;

namespace {

std::unexpected<std::string> error(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kUnlock = "Unlock reviewer access first.";
constexpr std::string_view kRunning = "A review operation is already running. Try again when it finishes.";

}

// ---------------------------------------------------------------------------------------------
// Reviewer access

TEST_F(Review, AReviewerKeyIsCheckedForItsFormBeforeTheServiceIsAsked)
{
    std::vector<std::string> asked;
    scanner_review::set_reviewer_check([&](const std::string& key) -> Result<Value> {
        asked.push_back(key);
        return Value::object();
    });
    const std::string hex(64, 'a');
    for (const std::string& token : { hex.substr(1), hex + "a", std::string(63, 'a') + "g", std::string(),
             std::string(" \t\n"), hex.substr(2) + "\xc2\xa0" }) {
        EXPECT_EQ(scanner_review::reviewer_connect(window("main"), token),
            error("Enter the complete reviewer key."))
            << token;
    }
    EXPECT_EQ(
        scanner_review::reviewer_connect(window("scanner"), hex), error("Reviewer access unavailable."));
    EXPECT_TRUE(asked.empty());

    // Upper case and white space around it (a no-break space included) are taken.
    auto connected
        = scanner_review::reviewer_connect(window("main"), " \t" + std::string(64, 'A') + "\xc2\xa0\r\n");
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_EQ(asked, std::vector<std::string> { hex });
    EXPECT_EQ(*connected, (Value { { "authorized", true }, { "configured", true }, { "pending", nullptr } }));
    EXPECT_EQ(scanner_review::reviewer_key(), hex);
}

TEST_F(Review, AccessStaysAsItWasWhenTheServiceRefusesAKey)
{
    EXPECT_EQ(
        scanner_review::reviewer_connect(window("main"), kKey), error("Feedback connection unavailable."));
    EXPECT_FALSE(scanner_review::enabled());
    EXPECT_EQ(scanner_review::reviewer_key(),
        error("Enter your reviewer key in Reviewer access for this session."));
    EXPECT_EQ(scanner_review::reviewer_status(window("main")),
        (Value { { "authorized", false }, { "configured", false } }));

    scanner_review::set_reviewer_check([](const std::string&) -> Result<Value> {
        return Value { { "pending", Value::array({ 4 }) } };
    });
    auto connected = scanner_review::reviewer_connect(window("main"), kKey);
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ((*connected)["pending"], Value::array({ 4 }));

    scanner_review::set_reviewer_check(
        [](const std::string&) -> Result<Value> { return error("Invalid reviewer key."); });
    EXPECT_EQ(scanner_review::reviewer_connect(window("main"), std::string(64, 'b')),
        error("Invalid reviewer key."));
    EXPECT_EQ(scanner_review::reviewer_key(), kKey);
    EXPECT_EQ(scanner_review::reviewer_status(window("main")),
        (Value { { "authorized", true }, { "configured", true } }));
    EXPECT_EQ(scanner_review::reviewer_status(window("scanner")), error("Reviewer access unavailable."));
}

TEST_F(Review, OneReviewOperationRunsAtATime)
{
    unlock();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    scanner_review::set_reviewer_check([&](const std::string&) -> Result<Value> {
        entered.set_value();
        released.wait();
        return Value::object();
    });
    auto running = std::async(
        std::launch::async, [&] { return scanner_review::reviewer_connect(window("main"), kKey); });
    entered.get_future().wait();
    EXPECT_EQ(scanner_review::reviewer_connect(window("main"), kKey), error(kRunning));
    // The form is checked first, and a clear's confirmation before the guard.
    EXPECT_EQ(
        scanner_review::reviewer_connect(window("main"), "short"), error("Enter the complete reviewer key."));
    EXPECT_EQ(
        scanner_review::clear_command(window("main"), false), error("Confirm local cleanup in Scan Review."));
    EXPECT_EQ(scanner_review::clear_command(window("main"), true), error(kRunning));
    // The other commands do not wait for it.
    EXPECT_TRUE(scanner_review::list_command(window("main"), "all", "", 0).has_value());
    release.set_value();
    EXPECT_TRUE(running.get().has_value());
    EXPECT_TRUE(scanner_review::clear_command(window("main"), true).has_value());
}

TEST_F(Review, EveryReviewCommandNeedsTheMainWindowAndUnlockedAccess)
{
    auto refused = [&](const shell::Window& caller) {
        std::vector<std::string> answers;
        auto note = [&](const auto& answer) { answers.push_back(answer ? "ok" : answer.error()); };
        note(scanner_review::list_command(caller, "all", "", 0));
        note(scanner_review::image_command(caller, uuid(1)));
        note(scanner_review::label_command(caller, uuid(1), {}));
        note(scanner_review::delete_command(caller, uuid(1)));
        note(scanner_review::recording_command(caller, true));
        note(scanner_review::clear_command(caller, false));
        note(scanner_review::folder_command(caller));
        return answers == std::vector<std::string>(7, std::string(kUnlock));
    };
    EXPECT_TRUE(refused(window("main")));
    unlock();
    EXPECT_TRUE(refused(window("scanner")));
    EXPECT_FALSE(fs::exists(home.root() / "data" / "tollenbrook"));
}

// ---------------------------------------------------------------------------------------------
// List and search

struct Listing : Review {
    void SetUp() override { unlock(); }
    Value page(const std::string& outcome, const std::string& query, std::uint64_t offset = 0)
    {
        auto answer = scanner_review::list_command(window("main"), outcome, query, offset);
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer.value_or(Value());
    }
    std::vector<std::uint64_t> numbers(const Value& page)
    {
        std::vector<std::uint64_t> out;
        for (const auto& record : page["records"])
            out.push_back(record["number"].get<std::uint64_t>());
        return out;
    }
};

TEST_F(Listing, AnEmptyStoreAnswersEveryMember)
{
    auto empty = page("all", "");
    EXPECT_EQ(empty,
        (Value { { "bytes", 0 }, { "counts", Value::object() }, { "enabled", true }, { "error", nullptr },
            { "filtered", 0 }, { "limit", 2147483648ull }, { "offset", 0 }, { "recording", true },
            { "records", Value::array() }, { "sources", { { "local", 0 }, { "server", 0 } } },
            { "storageFull", false }, { "storagePath", root().string() }, { "total", 0 } }));
}

// Records of many tiny values at the file cap: the store keeps a summary of each, not its tree, and
// a list builds only the trees of its page (here its last 5), one record file at a time.
TEST_F(Listing, RecordsAtTheirCapAreKeptAsSummariesAndOnlyThePageIsBuilt)
{
    fs::create_directories(root() / "records");
    constexpr unsigned kRecords = 40;
    for (unsigned n = 1; n <= kRecords; ++n) {
        auto record = sample_record(uuid(n), n, 1000 + n);
        record.result = Value { { "state", "matched" }, { "filler", Value::array() } };
        std::string text = scanner_review::record_compact_text(record);
        auto filler = (scanner_review::kRecordFileLimit - text.size() - 16) / 3;
        text.insert(text.find("\"filler\":[") + 10, test_support::repeated("{}", filler));
        ASSERT_LE(text.size(), scanner_review::kRecordFileLimit);
        test_support::write_file(scanner_review::record_path(root(), uuid(n)), text);
    }
    // Opened before the window, so that both lists measure the listing alone.
    unlock();
    test_support::PeakMemory window;
    for (int list = 0; list < 2; ++list) {
        SCOPED_TRACE("list " + std::to_string(list));
        window.restart();
        std::size_t records = 0;
        {
            auto last = page("all", "", kRecords - 5);
            EXPECT_EQ(last["total"], kRecords);
            records = last["records"].size();
        }
        // The page's trees are the answer itself; nothing of the others is built at once or stays.
        EXPECT_EQ(records, 5u);
        EXPECT_LE(window.peak(), 48 * test_support::MiB);
        EXPECT_LE(window.held(), test_support::MiB);
        std::printf(
            "list %d: peak %zu KiB, held %zu KiB\n", list, window.peak() / 1024, window.held() / 1024);
    }
}

TEST_F(Listing, FiltersSearchesAndPagesNewestFirst)
{
    fs::create_directories(root() / "records");
    for (unsigned n = 1; n <= 45; ++n) {
        auto record = sample_record(uuid(n), n, 1000 + n);
        record.annotation.outcome = n % 3 == 0 ? "wrong" : "unreviewed";
        put_record(root(), record);
    }
    auto special = sample_record(uuid(46), 146, 10);
    special.annotation.expected_item = "ÄPFEL Straße";
    special.annotation.note = "Checked by İlker";
    special.result = Value { { "itemName", "Colt M4A1 5.56x45 assault rifle" }, { "state", "matched" } };
    special.trigger = Value { { "source", "community" } };
    special.annotation.outcome = "correct";
    put_record(root(), special);
    // Two records of one millisecond keep their id order.
    put_record(root(), sample_record(uuid(48), 148, 5));
    put_record(root(), sample_record(uuid(47), 147, 5));

    auto all = page("all", "");
    EXPECT_EQ(all["total"], 48);
    EXPECT_EQ(all["filtered"], 48);
    EXPECT_EQ(all["counts"], (Value { { "correct", 1 }, { "unreviewed", 32 }, { "wrong", 15 } }));
    EXPECT_EQ(all["sources"], (Value { { "local", 47 }, { "server", 1 } }));
    ASSERT_EQ(all["records"].size(), 30u);
    EXPECT_EQ(all["records"][0]["number"], 45);
    EXPECT_EQ(all["records"][0]["annotation"]["outcome"], "wrong");
    // Records are written with their keys in byte order, like the rest of the page.
    EXPECT_EQ(all["records"][0].begin().key(), "annotation");

    struct Case {
        const char* why;
        const char* outcome;
        const char* query;
        std::uint64_t offset;
        std::vector<std::uint64_t> numbers;
        std::uint64_t filtered;
    };
    std::vector<std::uint64_t> oldest(15);
    for (unsigned i = 0; i < 15; ++i)
        oldest[i] = 15 - i;
    const Case cases[] = {
        { "the outcome is compared exactly", "All", "", 0, {}, 0 },
        { "an outcome filter", "correct", "", 0, { 146 }, 1 },
        { "the second page", "all", "", 30,
            { 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 146, 147, 148 }, 48 },
        { "past the end", "all", "", 48, {}, 48 },
        { "one space matches every record", "all", " ", 45, { 146, 147, 148 }, 48 },
        { "the number leads the search text", "all", "146 ", 0, { 146 }, 1 },
        { "item names in the result", "all", "COLT M4A1", 0, { 146 }, 1 },
        { "letters beyond ASCII lower-cased", "all", "äpfel straße", 0, { 146 }, 1 },
        // "İ" lower-cases to "i" and a combining dot above, in the text as in the query.
        { "full lower-casing of the stored text", "all", "i\xcc\x87lker", 0, { 146 }, 1 },
        { "full lower-casing of the query", "all", "İLKER", 0, { 146 }, 1 },
        { "filter and query together", "wrong", "\"matched\"", 0,
            { 45, 42, 39, 36, 33, 30, 27, 24, 21, 18, 15, 12, 9, 6, 3 }, 15 },
    };
    for (const auto& row : cases) {
        auto answer = page(row.outcome, row.query, row.offset);
        EXPECT_EQ(numbers(answer), row.numbers) << row.why;
        EXPECT_EQ(answer["filtered"], row.filtered) << row.why;
        EXPECT_EQ(answer["offset"], row.offset) << row.why;
        EXPECT_EQ(answer["total"], 48) << row.why;
    }

    // A file taken out by hand is gone from the next page.
    fs::remove(scanner_review::record_path(root(), uuid(45)));
    EXPECT_EQ(page("all", "")["total"], 47);
}

// ---------------------------------------------------------------------------------------------
// Image, label, delete, recording, clear, folder

struct Commands : Review {
    std::string id;
    void SetUp() override
    {
        unlock();
        auto made = scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr);
        ASSERT_TRUE(made);
        id = *made;
    }
    void set_image_state(const char* state)
    {
        edit_store([&](scanner_review::ReviewStore& store) {
            auto summary = store.index.at(id);
            summary.image_state = state;
            store.index.put(id, summary);
        });
    }
    Result<Value> label(const std::string& annotation)
    {
        auto read = base::json::from_value<scanner_review::Annotation>(Value::parse(annotation));
        EXPECT_TRUE(read.has_value()) << read.error();
        auto answer = scanner_review::label_command(window("main"), id, *read);
        if (!answer)
            return std::unexpected(answer.error());
        return Value::parse(answer->text);
    }
};

TEST_F(Commands, TheImageIsSentAsADataUrlUpTo32MiB)
{
    EXPECT_EQ(scanner_review::image_command(window("main"), uuid(99)), error("Scan log not found"));
    for (const char* state : { "none", "pending", "failed" }) {
        set_image_state(state);
        EXPECT_EQ(scanner_review::image_command(window("main"), id), Value(nullptr)) << state;
    }
    set_image_state("ready");
    EXPECT_FALSE(scanner_review::image_command(window("main"), id).has_value()); // no file
    write_file(scanner_review::image_path(root(), id), "\x89PNG");
    EXPECT_EQ(scanner_review::image_command(window("main"), id), Value("data:image/png;base64,iVBORw=="));

    fs::resize_file(scanner_review::image_path(root(), id), 33'554'432);
    auto largest = scanner_review::image_command(window("main"), id);
    ASSERT_TRUE(largest.has_value()) << largest.error();
    auto url = largest->get<std::string>();
    EXPECT_EQ(base::decode_base64(std::string_view(url).substr(22))->size(), 33'554'432u);
    fs::resize_file(scanner_review::image_path(root(), id), 33'554'433);
    EXPECT_EQ(scanner_review::image_command(window("main"), id), error("Image is too large."));
}

TEST_F(Commands, ALabelIsCheckedStampedStoredAndAnswered)
{
    struct Case {
        const char* why;
        const char* annotation;
        const char* error;
    };
    const std::string note_4000 = [] {
        std::string text;
        for (int i = 0; i < 4000; ++i)
            text += "\xe2\x82\xac";
        return text;
    }();
    const std::string long_item = R"({"outcome":"correct","expectedItem":")" + std::string(251, 'x') + "\"}";
    const Case cases[] = {
        { "an unknown item", R"({"outcome":"wrong","expectedItemId":"nope"})",
            "Choose an item from the search results." },
        { "an empty item id, before the outcome", R"({"outcome":"bad","expectedItemId":""})",
            "Choose an item from the search results." },
        { "an outcome outside the five", R"({"outcome":"Wrong"})", "Check the scan review fields." },
        { "no outcome", R"({})", "Check the scan review fields." },
        { "no attempts", R"({"outcome":"correct","attempts":0})", "Check the scan review fields." },
        { "too many attempts", R"({"outcome":"correct","attempts":101})", "Check the scan review fields." },
        { "a long item name", long_item.c_str(), "Check the scan review fields." },
    };
    for (const auto& row : cases)
        EXPECT_EQ(label(row.annotation), error(row.error)) << row.why;
    EXPECT_EQ(label(R"({"outcome":"correct","note":")" + note_4000 + "x\"}"),
        error("Check the scan review fields."));
    EXPECT_EQ(changes, 1);

    std::uint64_t before = now_ms();
    auto labelled
        = label(R"({"outcome":"wrong","expectedItem":"whatever","expectedItemId":"5447a9cd4bdc2dbd208b4567",)"
                R"("attempts":100,"note":")"
            + note_4000 + R"(","updatedAt":7})");
    ASSERT_TRUE(labelled.has_value()) << labelled.error();
    EXPECT_EQ((*labelled)["annotation"]["expectedItem"], "Colt M4A1 5.56x45 assault rifle");
    EXPECT_GE((*labelled)["annotation"]["updatedAt"].get<std::uint64_t>(), before);
    EXPECT_EQ((*labelled)["id"], id);
    EXPECT_EQ(changes, 2);
    auto stored = in_index(id);
    EXPECT_EQ(stored.annotation.attempts, 100u);
    EXPECT_EQ(
        scanner_review::read_record(*read_file(scanner_review::record_path(root(), id)))->annotation.outcome,
        "wrong");
    // The answer is the compact record in its declared order.
    auto text = scanner_review::label_command(window("main"), id, stored.annotation);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->text.starts_with(R"({"id":")" + id + R"(","number":1,"createdAt":)")) << text->text;

    auto unknown = base::json::from_value<scanner_review::Annotation>(Value { { "outcome", "correct" } });
    EXPECT_EQ(scanner_review::label_command(window("main"), uuid(99), *unknown), error("Scan log not found"));
}

TEST_F(Commands, DeleteRemovesBothFilesAndFreesTheStorage)
{
    int before = changes;
    EXPECT_TRUE(scanner_review::delete_command(window("main"), uuid(99)).has_value());
    EXPECT_EQ(changes, before);

    write_file(scanner_review::image_path(root(), id), std::string(100, 'p'));
    edit_store([](scanner_review::ReviewStore& store) {
        store.image_bytes = 150;
        store.full = true;
    });
    ASSERT_TRUE(scanner_review::delete_command(window("main"), id).has_value());
    EXPECT_FALSE(fs::exists(scanner_review::image_path(root(), id)));
    EXPECT_FALSE(fs::exists(scanner_review::record_path(root(), id)));
    edit_store([](scanner_review::ReviewStore& store) {
        EXPECT_TRUE(store.index.empty());
        EXPECT_EQ(store.image_bytes, 50u);
        EXPECT_FALSE(store.full);
    });
    EXPECT_EQ(changes, before + 1);

    // A record whose PNG is already gone.
    auto other = scanner_review::begin(app(), "Mouse4", "regular", nullptr, nullptr);
    ASSERT_TRUE(other);
    ASSERT_TRUE(scanner_review::delete_command(window("main"), *other).has_value());
    edit_store([](scanner_review::ReviewStore& store) { EXPECT_EQ(store.image_bytes, 50u); });
}

TEST_F(Commands, TheRecordingSwitchIsWrittenEveryTime)
{
    auto settings = root() / "settings.json";
    ASSERT_TRUE(scanner_review::recording_command(window("main"), true).has_value());
    EXPECT_EQ(read_file(settings), R"({"enabled":true})");
    fs::remove(settings);
    int before = changes;
    ASSERT_TRUE(scanner_review::recording_command(window("main"), true).has_value());
    EXPECT_EQ(read_file(settings), R"({"enabled":true})");
    EXPECT_EQ(changes, before + 1);
    ASSERT_TRUE(scanner_review::recording_command(window("main"), false).has_value());
    edit_store([](scanner_review::ReviewStore& store) { EXPECT_FALSE(store.recording); });

    // Read back at the next opening of the store.
    scanner_review::forget_store_for_tests();
    edit_store([](scanner_review::ReviewStore& store) { EXPECT_FALSE(store.recording); });
}

TEST_F(Commands, ClearRefusesAStoreRootOutsideTheAppDataFolder)
{
    auto answer = scanner_review::clear_command(window("main"), true);
    EXPECT_EQ(answer, (Value { { "deleted", 1 }, { "files", 1 } }));

    // The product folder turned into a link that leads elsewhere.
    put_record(root(), sample_record(uuid(5), 5, 5));
    auto moved = home.root() / "moved";
    fs::rename(home.root() / "data" / "tollenbrook", moved);
    fs::create_directory_symlink(moved, home.root() / "data" / "tollenbrook");
    int before = changes;
    EXPECT_EQ(scanner_review::clear_command(window("main"), true),
        error("Review storage is outside the app data folder."));
    EXPECT_TRUE(fs::exists(moved / "scanner-review" / "v1" / "records" / (uuid(5) + ".json")));
    EXPECT_EQ(changes, before);
}

TEST_F(Commands, TheFolderCommandCreatesTheImagesFolderAndOpensIt)
{
    std::vector<fs::path> opened;
    EXPECT_EQ(scanner_review::folder_command(window("main")),
        error("The scan images folder could not be opened in File Explorer."));
    scanner_review::set_folder_opener([&](const fs::path& folder) -> Result<void> {
        opened.push_back(folder);
        return {};
    });
    fs::remove_all(root() / "images");
    ASSERT_TRUE(scanner_review::folder_command(window("main")).has_value());
    EXPECT_TRUE(fs::is_directory(root() / "images"));
    EXPECT_EQ(opened, std::vector<fs::path> { root() / "images" });
    scanner_review::set_folder_opener([](const fs::path&) -> Result<void> { return error("error.url"); });
    EXPECT_EQ(scanner_review::folder_command(window("main")),
        error("The scan images folder could not be opened in File Explorer."));
}
