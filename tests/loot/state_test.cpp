#include "state_fixture.h"

#include "base/encoding.h"
#include "support/json_text.h"
#include "support/peak_memory.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

using namespace loot_test;

std::vector<loot_recognition::RaidLoot> two_records() { return { record("b"), record("a") }; }

// The records' text padded with white space to exactly `size` bytes.
std::string padded(std::string text, std::size_t size)
{
    text.resize(size, ' ');
    return text;
}

class LootState : public LootFixture { };

TEST_F(LootState, HistoryFilesThatAreNotOneWholeArrayStartEmptyAndAreLeftAsTheyWere)
{
    auto valid = base::json::to_text(two_records());
    struct Case {
        const char* why;
        std::string text;
        std::size_t loaded;
    };
    const Case cases[] = {
        { "one byte below the read limit", padded(valid, 7'999'999), 2 },
        { "exactly at the read limit", padded(valid, 8'000'000), 0 },
        { "a trailing comma", valid.substr(0, valid.size() - 1) + ",]", 0 },
        { "text after the array", valid + " x", 0 },
        { "one record without its expenses",
            R"([{"id":"a","at":1,"mode":"regular","filename":"f","items":[]}])", 0 },
        { "white space after the array", valid + "\n\t ", 2 },
    };
    for (const auto& c : cases) {
        test_support::write_file(history_file(), c.text);
        load();
        EXPECT_EQ(loot->snapshot().history.size(), c.loaded) << c.why;
        EXPECT_EQ(test_support::read_file(history_file()), c.text) << c.why << ": the file is untouched";
    }
}

// The files refused at load and renamed aside, beside the history.
std::vector<std::filesystem::path> set_aside(const std::filesystem::path& folder, std::string_view stem)
{
    return test_support::kept_aside(folder / (std::string(stem) + ".json"));
}

TEST_F(LootState, ADraftIsRestoredOnlyWhenItFitsAndWasNotCommitted)
{
    write_history({ record("committed") });
    auto many = [](std::size_t count) {
        auto draft = record("draft");
        draft.items.assign(count, item());
        return draft;
    };
    auto unverified = record("draft");
    unverified.items = { item(), item() };
    for (auto& entry : unverified.items)
        entry.firVerified = false;
    struct Case {
        const char* why;
        std::string text;
        std::string status;
        std::size_t items;
        bool set_aside; // refused: renamed aside with a line in the log, never deleted
    };
    auto draft_text = base::json::to_text(record("draft"));
    const Case cases[] = {
        { "a plain draft", draft_text, "review", 1, false },
        { "one byte below the read limit", padded(draft_text, 7'999'999), "review", 1, false },
        { "at the read limit", padded(draft_text, 8'000'000), "idle", 0, true },
        { "already in the history", base::json::to_text(record("committed")), "idle", 0, false },
        { "161 items", base::json::to_text(many(161)), "idle", 0, true },
        { "160 items", base::json::to_text(many(160)), "review", 160, false },
        { "no item found in raid", base::json::to_text(unverified), "review", 0, false },
        { "not a record", "{}", "idle", 0, true },
    };
    for (const auto& c : cases) {
        for (const auto& old : set_aside(folder(), "pending-review"))
            std::filesystem::remove(old);
        test_support::write_file(pending_file(), c.text);
        testing::internal::CaptureStderr();
        load();
        auto log = testing::internal::GetCapturedStderr();
        auto snapshot = loot->snapshot();
        EXPECT_EQ(snapshot.status, c.status) << c.why;
        EXPECT_EQ(snapshot.draft ? snapshot.draft->items.size() : 0, c.items) << c.why;
        EXPECT_EQ(snapshot.phaseStartedAt, 0u) << c.why;
        auto aside = set_aside(folder(), "pending-review");
        if (!c.set_aside) {
            EXPECT_TRUE(std::filesystem::exists(pending_file())) << c.why << ": the file stays";
            EXPECT_TRUE(aside.empty()) << c.why;
            EXPECT_EQ(log, "") << c.why;
            continue;
        }
        EXPECT_FALSE(std::filesystem::exists(pending_file())) << c.why;
        ASSERT_EQ(aside.size(), 1u) << c.why;
        EXPECT_EQ(test_support::read_file(aside[0]), c.text) << c.why << ": kept as it was";
        EXPECT_NE(log.find("loot: " + pending_file().string() + " set aside as "
                      + aside[0].filename().string() + ": "),
            std::string::npos)
            << c.why << ": " << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.why << ": " << log;
    }
}

TEST_F(LootState, AHistoryEntryOfAWrongTypeIsLeftOutAloneAndTheOthersSurviveACommit)
{
    auto bad = nlohmann::json::parse(base::json::to_text(record("bad")));
    bad["items"][0]["count"] = "1";
    auto original = "[" + base::json::to_text(record("b")) + "," + bad.dump() + ","
        + base::json::to_text(record("a")) + "]";
    test_support::write_file(history_file(), original);
    write_pending(record("draft"));
    load();
    auto history = loot->snapshot().history;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, "b");
    EXPECT_EQ(history[1].id, "a");
    EXPECT_EQ(test_support::read_file(history_file()), original) << "untouched until a write";

    testing::internal::CaptureStderr();
    ASSERT_TRUE(loot::commit(*loot, { item() }, 0));
    auto log = testing::internal::GetCapturedStderr();
    auto aside = set_aside(folder(), "history");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test_support::read_file(aside[0]), original);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("1 loot record(s) that cannot be read left out"), std::string::npos) << log;

    // A restart finds the committed draft and both good entries.
    load();
    history = loot->snapshot().history;
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].id, "draft");
    EXPECT_EQ(history[2].id, "a");
}

TEST_F(LootState, ManyTinyCandidatesCostABoundOfMemoryToRefuse)
{
    auto with_candidates = [](std::string id) {
        auto made = record(std::move(id));
        made.items[0].candidates = { "x" };
        auto text = base::json::to_text(made);
        std::string one = R"("candidates":["x"])";
        auto at = text.find(one);
        EXPECT_NE(at, std::string::npos) << text;
        return text.replace(
            at, one.size(), R"("candidates":[)" + test_support::repeated(R"("")", 1'300'000) + "]");
    };
    const std::pair<const char*, std::filesystem::path> files[] = {
        { "history", history_file() },
        { "draft", pending_file() },
    };
    for (const auto& [why, file] : files) {
        std::filesystem::remove_all(folder());
        std::string text = with_candidates("draft");
        if (file == history_file()) {
            text = "[" + text + "," + base::json::to_text(record("a")) + "]";
        }
        test_support::write_file(file, text);
        testing::internal::CaptureStderr();
        test_support::PeakMemory window;
        load();
        auto snapshot = loot->snapshot();
        auto peak = window.peak();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(snapshot.draft) << why;
        EXPECT_EQ(snapshot.history.size(), file == history_file() ? 1u : 0u) << why;
        // The file's bytes, read once, and no more list than the element budget allows (a list of
        // empty texts doubling as it grows holds three times its length in texts of 32 bytes).
        std::size_t budget = file == history_file() ? loot::kHistoryElementLimit : loot::kPendingElementLimit;
        EXPECT_LE(peak, text.size() + budget * 96 + test_support::MiB) << why;
        std::printf("%s: peak %zu KiB for %zu bytes\n", why, peak / 1024, text.size());
    }
}

// Item texts of control characters, each six bytes in JSON: the largest draft an analysis can yield.
loot_recognition::LootItem heaviest_item()
{
    auto made = item();
    made.text = std::string(300, '\x01');
    made.priceAt = std::string(300, '\x02');
    made.candidates.assign(46, std::string(300, '\x03'));
    return made;
}

TEST_F(LootState, TheLargestDraftTheWatcherWritesComesBackAfterARestartAndCanBeCommitted)
{
    load();
    analysis_items.assign(200, heaviest_item());
    screenshot_on_next_poll();
    loot::request_capture(*loot);
    auto reviewed = wait_for_status("review");
    ASSERT_EQ(reviewed.status, "review") << reviewed.error.value_or("");
    ASSERT_EQ(reviewed.draft->items.size(), 160u) << "kept to what a commit and a restart take";

    load();
    auto restored = loot->snapshot();
    ASSERT_EQ(restored.status, "review");
    ASSERT_TRUE(restored.draft);
    EXPECT_EQ(*restored.draft, *reviewed.draft);
    EXPECT_TRUE(set_aside(folder(), "pending-review").empty());
    const auto& first = restored.draft->items.front();
    EXPECT_EQ(first.text, std::string(42, '\x01')) << "256 bytes as written in JSON";
    EXPECT_EQ(first.candidates, std::vector(32, std::string(42, '\x03')));

    ASSERT_TRUE(loot::commit(*loot, restored.draft->items, 0));
    load();
    ASSERT_EQ(loot->snapshot().history.size(), 1u);
    EXPECT_EQ(loot->snapshot().history.front().items, restored.draft->items);
}

TEST_F(LootState, ACommitWhoseRecordAloneIsOverTheLimitChangesNothing)
{
    write_history(two_records());
    write_pending(record("draft"));
    load();
    const auto history_before = test_support::read_file(history_file());
    const auto pending_before = test_support::read_file(pending_file());
    {
        // A draft as the review refresh leaves it, its screenshot's name alone near the limit.
        auto state = loot->shared()->state.lock();
        (*state)->draft->filename = std::string(8'000'000, 'f');
    }
    // What the front-end may send back: 160 items whose texts are all control characters.
    std::vector<loot_recognition::LootItem> items(160, heaviest_item());
    auto answer = loot::commit(*loot, items, 0);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "loot.reviewRequired");
    EXPECT_EQ(test_support::read_file(history_file()), history_before);
    EXPECT_EQ(test_support::read_file(pending_file()), pending_before);
    auto snapshot = loot->snapshot();
    EXPECT_EQ(snapshot.status, "review");
    ASSERT_TRUE(snapshot.draft);
    EXPECT_EQ(snapshot.history, two_records());

    // The same items with a draft of its own size: kept, bounded, beside the older entries.
    {
        auto state = loot->shared()->state.lock();
        (*state)->draft->filename = "2024-01-01[12-00]_screen.png";
    }
    ASSERT_TRUE(loot::commit(*loot, items, 0));
    load();
    auto history = loot->snapshot().history;
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history.front().id, "draft");
    EXPECT_EQ(history.front().items.size(), 160u);
}

TEST_F(LootState, TheDraftsScreenshotBecomesItsImageWhenItIsABareNameOfAPlainFileUpToTheLimit)
{
    auto with_name = [&](std::string name) {
        auto draft = record("draft");
        draft.filename = std::move(name);
        write_pending(draft);
        load();
        return loot->snapshot();
    };
    auto at_limit = write_screenshot("2024-01-01[12-00]_screen.png", 24'000'000);
    auto snapshot = with_name("2024-01-01[12-00]_screen.png");
    ASSERT_TRUE(snapshot.image.has_value()) << "a screenshot of exactly the limit";
    EXPECT_TRUE(
        *snapshot.image == "data:image/png;base64," + base::encode_base64(screenshot_bytes(24'000'000)));

    write_screenshot("2024-01-01[12-00]_screen.png", 24'000'001);
    EXPECT_FALSE(with_name("2024-01-01[12-00]_screen.png").image) << "one byte over";

    std::filesystem::create_directories(shots / "sub");
    write_screenshot("sub/1234-a.png");
    write_screenshot("1234-a.png");
    std::filesystem::create_symlink(shots / "1234-a.png", shots / "1234-link.png");
    struct Case {
        const char* why;
        std::string name;
    };
    const Case cases[] = {
        { "a folder part", "sub/1234-a.png" },
        { "a link", "1234-link.png" },
        { "missing", "1234-b.png" },
        { "empty", "" },
    };
    for (const auto& c : cases) {
        auto refused = with_name(c.name);
        EXPECT_FALSE(refused.image) << c.why;
        EXPECT_EQ(refused.status, "review") << c.why << ": the draft stays";
    }
    EXPECT_TRUE(with_name("1234-a.png").image);
    {
        std::lock_guard lock(mutex);
        settings_poisoned = true;
    }
    EXPECT_FALSE(with_name("1234-a.png").image) << "the settings cannot be read";
}

TEST_F(LootState, WithoutAnApplicationDataFolderTheFilesAreLookedForInTheWorkingFolder)
{
    auto here = std::filesystem::current_path();
    std::filesystem::current_path(temp.path());
    test_support::write_file(temp / "raid-loot-v1" / "history.json", base::json::to_text(two_records()));
    auto made = host();
    made.app_data_folder
        = []() -> Result<std::filesystem::path> { return std::unexpected(std::string("none")); };
    auto relative = loot::Loot::load(std::move(made));
    std::filesystem::current_path(here);
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ((*relative)->snapshot().history.size(), 2u);
    EXPECT_EQ((*relative)->history_path(), std::filesystem::path("raid-loot-v1") / "history.json");
    std::weak_ptr<loot::Loot::Shared> shared = (*relative)->shared();
    relative->reset();
    while (!shared.expired())
        std::this_thread::sleep_for(1ms);
}

TEST_F(LootState, ARefusedHistoryIsKeptAsideBeforeTheFirstWriteSoTheUsersEntriesAreNotLost)
{
    auto valid = base::json::to_text(two_records());
    struct Case {
        const char* why;
        std::string text;
    };
    const Case cases[] = {
        { "damaged", valid.substr(0, valid.size() / 2) },
        { "over the read limit", padded(valid, 8'000'000) },
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder());
        test_support::write_file(history_file(), c.text);
        write_pending(record("draft"));
        load();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(loot::commit(*loot, { item() }, 0)) << c.why;
        auto log = testing::internal::GetCapturedStderr();

        auto aside = set_aside(folder(), "history");
        ASSERT_EQ(aside.size(), 1u) << c.why;
        EXPECT_EQ(test_support::read_file(aside[0]), c.text) << c.why;
        EXPECT_NE(log.find("loot: " + history_file().string() + " set aside as "
                      + aside[0].filename().string() + ": "),
            std::string::npos)
            << c.why << ": " << log;
        auto written = base::json::from_text<std::vector<loot_recognition::RaidLoot>>(
            *test_support::read_file(history_file()));
        ASSERT_TRUE(written) << c.why;
        EXPECT_EQ(written->size(), 1u) << c.why;

        // Once replaced, later writes need not move anything.
        ASSERT_TRUE(loot::delete_entry(*loot, "none")) << c.why;
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder()))
            ++files;
        EXPECT_EQ(files, 2u) << c.why << ": history.json and the one file kept aside";
    }
}

TEST_F(LootState, AHistoryNearTheReadLimitStaysReadableAfterACommit)
{
    // Records with long readings, each near 50 kB, up to just below the limit.
    auto heavy = [](std::string id) {
        auto made = record(std::move(id));
        auto entry = item();
        entry.text = std::string(200, 't');
        entry.priceAt = std::string(200, 'p');
        made.items.assign(160, entry);
        return made;
    };
    std::vector<loot_recognition::RaidLoot> history;
    std::size_t size = 2;
    for (int i = 0; size + base::json::to_text(heavy("x")).size() + 1 < 7'990'000; ++i) {
        history.push_back(heavy("old-" + std::to_string(i)));
        size += base::json::to_text(history.back()).size() + 1;
    }
    write_history(history);
    auto draft = heavy("new");
    write_pending(draft);
    load();
    ASSERT_EQ(loot->snapshot().history.size(), history.size());

    // The front-end sends its own item texts back; they are stored bounded.
    auto long_item = item();
    long_item.text = std::string(100'000, 'l');
    std::vector<loot_recognition::LootItem> reviewed(160, long_item);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loot::commit(*loot, reviewed, 5));
    auto log = testing::internal::GetCapturedStderr();

    auto on_disk = *test_support::read_file(history_file());
    EXPECT_LT(on_disk.size(), 8'000'000u);
    load();
    auto restored = loot->snapshot().history;
    ASSERT_FALSE(restored.empty()) << "the history survives the restart";
    EXPECT_EQ(restored.front().id, "new");
    EXPECT_EQ(restored.front().expenses, 5);
    EXPECT_LE(restored.front().items.front().text.size(), 256u);
    EXPECT_EQ(restored.back().id, "old-" + std::to_string(restored.size() - 2)) << "the oldest were dropped";
    auto dropped = std::to_string(history.size() - (restored.size() - 1));
    EXPECT_EQ(log,
        "loot: history.json: the " + dropped + " oldest entries dropped (" + dropped
            + " to keep the file below 8000000 bytes)\n");
    EXPECT_EQ(restored, loot->snapshot().history);
}

TEST_F(LootState, HistoryTextsAreCutOnCharacterBoundaries)
{
    auto entry = item();
    entry.text = std::string(255, 'a') + "\xC3\xA9" + "rest";
    entry.candidates.assign(40, std::string(24, 'c'));
    auto fitted = record("a");
    fitted.items = { entry };
    loot::bound_record(fitted);
    EXPECT_EQ(fitted.items[0].text, std::string(255, 'a'));
    EXPECT_TRUE(base::check_utf8(fitted.items[0].text));
    // Bounded as written: a quote takes two bytes, a control character six.
    fitted.items[0].text = std::string(127, '"') + "\x01" + "rest";
    loot::bound_record(fitted);
    EXPECT_EQ(fitted.items[0].text, std::string(127, '"'));
    fitted.items[0].text = std::string(200, 'a') + std::string(26, '\n') + "\x1f" + "rest";
    loot::bound_record(fitted);
    EXPECT_EQ(fitted.items[0].text, std::string(200, 'a') + std::string(26, '\n'));
    EXPECT_EQ(fitted.items[0].candidates.size(), 32u);

    auto newest = record("x");
    newest.id = "newest";
    auto kept = loot::history_with(newest, std::vector<loot_recognition::RaidLoot>(300, record("x")));
    EXPECT_EQ(kept.size(), 300u);
    EXPECT_EQ(kept.front().id, "newest");
}

TEST_F(LootState, CancelEndsOnlyAWaitingOrRunningRequest)
{
    write_pending(record("draft"));
    load();
    auto before = loot->shared()->generation.load();
    auto snapshot = loot::cancel_pending(*loot);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->status, "review") << "a draft under review is not a request";
    EXPECT_EQ(loot->shared()->generation.load(), before);
    EXPECT_TRUE(std::filesystem::exists(pending_file()));

    {
        auto state = loot->shared()->state.lock_taking_over();
        state->status = "waiting";
        state->draft.reset();
        state->phaseStartedAt = 5;
    }
    *loot->shared()->slot.lock_taking_over() = loot::LootRequest { before + 1, settings };
    snapshot = loot::cancel_pending(*loot);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->status, "idle");
    EXPECT_EQ(snapshot->phaseStartedAt, 0u);
    EXPECT_EQ(loot->shared()->generation.load(), before + 1);
    EXPECT_FALSE(loot->shared()->slot.lock_taking_over()->has_value());
    EXPECT_FALSE(std::filesystem::exists(pending_file()));
}

TEST_F(LootState, ADraftWhoseFileCouldNotBeRemovedDoesNotComeBackAtTheNextStart)
{
    write_pending(record("draft"));
    load();
    removals_fail = true;
    ASSERT_TRUE(loot::discard(*loot));
    EXPECT_EQ(loot->snapshot().status, "idle");
    load();
    EXPECT_EQ(loot->snapshot().status, "idle");
    EXPECT_FALSE(loot->snapshot().draft);
}

TEST_F(LootState, ASnapshotIsTheStateInItsDeclaredKeyOrder)
{
    write_history({ record("a") });
    load();
    auto text = base::json::to_text(loot->snapshot());
    EXPECT_TRUE(text.starts_with(
        R"({"status":"idle","phaseStartedAt":0,"error":null,"draft":null,"image":null,"history":[{"analysisVersion":10,"id":"a",)"))
        << text;
}

}
