#include "state_fixture.h"

#include <cmath>
#include <future>

namespace {

using namespace loot_test;

class LootCommands : public LootFixture {
protected:
    // A draft under review, made by an analysis of `version`, with its screenshot in the folder.
    loot::Loot& with_draft(std::uint32_t version = loot_recognition::kAnalysisVersion)
    {
        auto draft = record("draft", version);
        draft.expenses = 3;
        write_screenshot(draft.filename);
        write_pending(draft);
        return load();
    }

    std::string history_text() { return test_support::read_file(history_file()).value_or("<none>"); }
};

TEST_F(LootCommands, ACommitOutsideTheLimitsIsRefusedAndChangesNothing)
{
    with_draft();
    auto with = [](auto change) {
        auto entry = item();
        change(entry);
        return std::vector { entry };
    };
    struct Case {
        const char* why;
        std::vector<loot_recognition::LootItem> items;
        double expenses;
    };
    const Case cases[] = {
        { "no items", {}, 0 },
        { "161 items", std::vector<loot_recognition::LootItem>(161, item()), 0 },
        { "count 0", with([](auto& i) { i.count = 0; }), 0 },
        { "count 100,000", with([](auto& i) { i.count = 100'000; }), 0 },
        { "an id of 23 characters", with([](auto& i) { i.item.pop_back(); }), 0 },
        { "an id of 25 characters", with([](auto& i) { i.item += "0"; }), 0 },
        { "an id with g", with([](auto& i) { i.item[0] = 'g'; }), 0 },
        { "not confirmed", with([](auto& i) { i.confirmed = false; }), 0 },
        { "not found in raid", with([](auto& i) { i.firVerified = false; }), 0 },
        { "a price below 0", with([](auto& i) { i.price = -1; }), 0 },
        { "a price above the limit", with([](auto& i) { i.price = 10'000'000'001.0; }), 0 },
        { "an infinite price", with([](auto& i) { i.price = INFINITY; }), 0 },
        { "expenses above the limit", { item() }, 10'000'000'001.0 },
        { "expenses not a number", { item() }, NAN },
        { "negative expenses", { item() }, -1 },
    };
    auto before = loot->snapshot();
    for (const auto& c : cases) {
        EXPECT_EQ(
            loot::commit(*loot, c.items, c.expenses), std::unexpected(std::string("loot.reviewRequired")))
            << c.why;
    }
    EXPECT_EQ(base::json::to_text(loot->snapshot()), base::json::to_text(before));
    EXPECT_FALSE(std::filesystem::exists(history_file()));
    EXPECT_TRUE(std::filesystem::exists(pending_file()));
}

TEST_F(LootCommands, ACommitAtTheLimitsBecomesTheNewestEntryAndEndsTheReview)
{
    std::vector<loot_recognition::RaidLoot> full;
    for (int i = 0; i < 300; ++i)
        full.push_back(record("old-" + std::to_string(i)));
    write_history(full);
    with_draft();
    auto edge = item("5449016A4BDC2D6F028B456F", 99'999);
    edge.price = std::nullopt;
    std::vector<loot_recognition::LootItem> reviewed(160, edge);
    reviewed[0].price = 10'000'000'000.0;
    ASSERT_TRUE(loot::commit(*loot, reviewed, 0));

    auto snapshot = loot->snapshot();
    EXPECT_EQ(snapshot.status, "idle");
    EXPECT_FALSE(snapshot.draft);
    EXPECT_FALSE(snapshot.image);
    ASSERT_EQ(snapshot.history.size(), 300u);
    const auto& newest = snapshot.history.front();
    EXPECT_EQ(newest.id, "draft");
    EXPECT_EQ(newest.expenses, 0) << "the reviewed expenses replace the draft's";
    EXPECT_EQ(newest.items, reviewed);
    EXPECT_EQ(newest.filename, "2024-01-01[12-00]_screen.png");
    EXPECT_EQ(snapshot.history.back().id, "old-298") << "the oldest is gone";
    EXPECT_FALSE(std::filesystem::exists(pending_file()));
    EXPECT_EQ(history_text(), base::json::to_text(snapshot.history));

    // The history survives a restart.
    load();
    EXPECT_EQ(loot->snapshot().history, snapshot.history);
    EXPECT_EQ(loot->snapshot().status, "idle");
}

TEST_F(LootCommands, ACommitNeedsADraftUnderReviewAndAWritableFolder)
{
    load();
    EXPECT_EQ(loot::commit(*loot, { item() }, 0), std::unexpected(std::string("loot.failed"))) << "idle";
    loot->shared()->state.lock_taking_over()->status = "error";
    EXPECT_EQ(loot::commit(*loot, { item() }, 0), std::unexpected(std::string("loot.failed"))) << "error";

    with_draft();
    std::filesystem::rename(folder(), temp / "moved");
    EXPECT_EQ(loot::commit(*loot, { item() }, 0), std::unexpected(std::string("loot.failed")));
    EXPECT_EQ(loot->snapshot().status, "review");
    EXPECT_TRUE(loot->snapshot().draft);
    EXPECT_TRUE(loot->snapshot().history.empty());
}

TEST_F(LootCommands, DeleteRewritesTheHistoryWithoutTheEntriesOfThatId)
{
    write_history({ record("c"), record("b"), record("a") });
    load();
    ASSERT_TRUE(loot::delete_entry(*loot, "b"));
    EXPECT_EQ(history_text(), base::json::to_text(std::vector { record("c"), record("a") }));
    ASSERT_TRUE(loot::delete_entry(*loot, "none"));
    EXPECT_EQ(history_text(), base::json::to_text(std::vector { record("c"), record("a") }));
    EXPECT_EQ(loot->snapshot().history.size(), 2u);

    std::filesystem::remove_all(folder());
    EXPECT_EQ(loot::delete_entry(*loot, "c"), std::unexpected(std::string("loot.failed")));
    EXPECT_EQ(loot->snapshot().history.size(), 2u) << "the history stays as it was";
}

std::vector<loot_recognition::RaidLoot> numbered(int count)
{
    std::vector<loot_recognition::RaidLoot> made;
    for (int i = 0; i < count; ++i)
        made.push_back(record("old-" + std::to_string(i)));
    return made;
}

TEST_F(LootCommands, DeleteKeepsEveryOtherEntryOfAHistoryLongerThanACommitLeaves)
{
    // The count limit holds only for what a commit writes; a longer file is read whole.
    auto history = numbered(350);
    write_history(history);
    load();
    ASSERT_EQ(loot->snapshot().history.size(), 350u);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loot::delete_entry(*loot, "old-100"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing else is dropped";

    history.erase(history.begin() + 100);
    EXPECT_EQ(loot->snapshot().history.size(), 349u);
    EXPECT_TRUE(loot->snapshot().history == history);
    EXPECT_TRUE(history_text() == base::json::to_text(history)) << "the file holds them all";
    load();
    EXPECT_EQ(loot->snapshot().history.size(), 349u);
}

TEST_F(LootCommands, ACommitBeyondTheCountLimitSaysHowManyOfTheOldestItDropped)
{
    write_history(numbered(350));
    with_draft();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loot::commit(*loot, { item() }, 0));
    auto log = testing::internal::GetCapturedStderr();
    auto history = loot->snapshot().history;
    ASSERT_EQ(history.size(), 300u);
    EXPECT_EQ(history.front().id, "draft");
    EXPECT_EQ(history.back().id, "old-298");
    EXPECT_EQ(log, "loot: history.json: the 51 oldest entries dropped (51 beyond 300 entries)\n");
}

TEST_F(LootCommands, StoredEntriesAreWrittenAgainAsTheyWereByACommitOrADelete)
{
    // Texts beyond what a commit keeps of the record it adds: an older version wrote them, or the
    // user's file holds them; either way they are the user's.
    auto stored = record("stored");
    auto long_item = item();
    long_item.text = std::string(1'000, 't') + "\xC3\xA9";
    long_item.priceAt = std::string(700, '\x01');
    long_item.candidates.assign(40, std::string(300, 'c'));
    stored.items.assign(161, item());
    stored.items[0] = long_item;
    const auto stored_text = base::json::to_text(stored);
    write_history({ stored });
    with_draft();

    testing::internal::CaptureStderr();
    ASSERT_TRUE(loot::commit(*loot, { item() }, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing was dropped";
    auto on_disk = base::json::from_text<std::vector<loot_recognition::RaidLoot>>(history_text());
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->size(), 2u);
    EXPECT_TRUE(base::json::to_text((*on_disk)[1]) == stored_text) << "after a commit";
    EXPECT_TRUE(loot->snapshot().history[1] == stored);

    ASSERT_TRUE(loot::delete_entry(*loot, "draft"));
    EXPECT_TRUE(history_text() == "[" + stored_text + "]") << "after a delete";
    load();
    EXPECT_TRUE(loot->snapshot().history == std::vector { stored });
}

TEST_F(LootCommands, ADeleteThatWouldWriteAFileTooLargeToReadBackChangesNothing)
{
    // Items in an older form, without "price" and "firVerified": read as unpriced and verified,
    // and 32 bytes longer each when written again.
    auto legacy_item = R"({"item":"","count":1,"priceAt":"","confidence":0.9,"text":")"
        + std::string(1'900, 't') + R"(","confirmed":false})";
    auto newest = base::json::to_text(record("newest"));
    auto legacy = base::json::to_text(record("legacy"));
    auto items_at = legacy.find("\"items\":[") + 9;
    std::string items;
    while (newest.size() + legacy.size() + items.size() + legacy_item.size() < 7'990'000)
        items += (items.empty() ? "" : ",") + legacy_item;
    legacy.replace(items_at, legacy.find(']', items_at) - items_at, items);
    auto text = "[" + newest + "," + legacy + "]";
    ASSERT_LT(text.size(), 8'000'000u);
    test_support::write_file(history_file(), text);
    load();
    auto before = loot->snapshot().history;
    ASSERT_EQ(before.size(), 2u);
    ASSERT_GE(base::json::to_text(std::vector { before[1] }).size(), 8'000'000u) << "the fixture grows";

    EXPECT_EQ(loot::delete_entry(*loot, "newest"), std::unexpected(std::string("loot.failed")));
    EXPECT_TRUE(history_text() == text) << "the file stays";
    EXPECT_EQ(loot->snapshot().history.size(), 2u);
    load();
    EXPECT_TRUE(loot->snapshot().history == before) << "the history survives the restart";
}

TEST_F(LootCommands, DiscardEndsOnlyAReviewOrAnError)
{
    with_draft();
    for (const char* status : { "waiting", "analyzing" }) {
        loot->shared()->state.lock_taking_over()->status = status;
        ASSERT_TRUE(loot::discard(*loot));
        EXPECT_EQ(loot->snapshot().status, status);
        EXPECT_TRUE(loot->snapshot().draft) << status;
        EXPECT_TRUE(std::filesystem::exists(pending_file())) << status;
    }
    loot->shared()->state.lock_taking_over()->status = "review";
    ASSERT_TRUE(loot::discard(*loot));
    auto snapshot = loot->snapshot();
    EXPECT_EQ(snapshot.status, "idle");
    EXPECT_FALSE(snapshot.draft);
    EXPECT_FALSE(snapshot.image);
    EXPECT_FALSE(std::filesystem::exists(pending_file()));
    ASSERT_TRUE(loot::discard(*loot)) << "idle";
    EXPECT_EQ(events_named("loot-state"), 0u);
}

TEST_F(LootCommands, CancelAnswersTheSnapshotAndTellsTheWindowsEvenWhenNothingRan)
{
    load();
    auto snapshot = loot::cancel(*loot);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->status, "idle");
    EXPECT_EQ(events_named("loot-state"), 1u);
}

TEST_F(LootCommands, ARefreshReanalysesOnlyADraftOfAnOlderAnalysis)
{
    with_draft(loot_recognition::kAnalysisVersion);
    auto unchanged = loot::refresh(*loot);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->draft, loot->snapshot().draft);
    EXPECT_TRUE(analysed.empty());

    with_draft(0);
    auto refreshed_item = item("0123456789abcdef01234567", 4);
    analysis_items = { refreshed_item };
    market::Quote quote;
    quote.id = refreshed_item.item;
    quote.average = 55;
    quote.updated = "later";
    quotes = { quote };
    auto before = *loot->snapshot().draft;
    auto image = loot->snapshot().image;
    auto snapshot = loot::refresh(*loot);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->status, "review");
    ASSERT_TRUE(snapshot->draft);
    const auto& draft = *snapshot->draft;
    EXPECT_EQ(draft.analysisVersion, 10u);
    EXPECT_EQ(draft.cropRight, 0.62);
    ASSERT_EQ(draft.items.size(), 1u);
    EXPECT_EQ(draft.items[0].price, 55);
    EXPECT_EQ(draft.items[0].priceAt, "later");
    for (auto kept : { &loot_recognition::RaidLoot::id, &loot_recognition::RaidLoot::mode,
             &loot_recognition::RaidLoot::filename })
        EXPECT_EQ(draft.*kept, before.*kept);
    EXPECT_EQ(draft.at, before.at);
    EXPECT_EQ(draft.expenses, 3);
    EXPECT_EQ(snapshot->image, image);
    EXPECT_EQ(quoted_modes, std::vector<std::string> { "regular" });
    EXPECT_EQ(
        base::json::from_text<loot_recognition::RaidLoot>(*test_support::read_file(pending_file())), draft);
    EXPECT_EQ(events_named("loot-state"), 0u);

    // The draft survives a restart and is not offered again.
    load();
    EXPECT_EQ(loot->snapshot().draft, draft);
}

TEST_F(LootCommands, ARefreshNeedsItsScreenshot)
{
    struct Case {
        const char* why;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        { "the folder is gone", [this] { settings.folder = (temp / "gone").string(); }, "error.folder" },
        { "the screenshot is gone",
            [this] { std::filesystem::remove(shots / "2024-01-01[12-00]_screen.png"); }, "loot.failed" },
        { "the screenshot is 24,000,000 bytes",
            [this] { write_screenshot("2024-01-01[12-00]_screen.png", 24'000'000); }, "loot.failed" },
    };
    for (const auto& c : cases) {
        with_draft(0);
        c.arrange();
        EXPECT_EQ(loot::refresh(*loot), std::unexpected(c.error)) << c.why;
        EXPECT_EQ(loot->snapshot().status, "review") << c.why;
        settings.folder = shots.string();
    }
    EXPECT_TRUE(analysed.empty());
}

TEST_F(LootCommands, AFailedOrBrokenRefreshGoesBackToTheReviewOfTheSameDraft)
{
    struct Case {
        const char* why;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        { "the analysis answers an error", [this] { analysis_error = "loot.noInventoryScreenshot"; } },
        { "the analysis throws", [this] { throw_in_analysis = true; } },
    };
    for (const auto& c : cases) {
        with_draft(0);
        auto before = loot->snapshot();
        c.arrange();
        auto answer = loot::refresh(*loot);
        EXPECT_FALSE(answer) << c.why;
        auto after = loot->snapshot();
        EXPECT_EQ(after.status, "review") << c.why;
        EXPECT_EQ(after.draft, before.draft) << c.why;
        EXPECT_EQ(after.image, before.image) << c.why;
        EXPECT_GT(after.phaseStartedAt, 0u) << c.why;
        analysis_error.clear();
        throw_in_analysis = false;
    }
}

TEST_F(LootCommands, ARefreshOvertakenByTheLootKeyOrACancelChangesNothingOfWhatFollowed)
{
    // The loot key: the new request's "waiting" stays.
    with_draft(0);
    hold_next_analysis();
    auto refreshing = std::async(std::launch::async, [this] { return loot::refresh(*loot); });
    ASSERT_TRUE(wait_for_analyses(1));
    EXPECT_EQ(loot->snapshot().status, "analyzing");
    {
        // The new request waits for a screenshot that does not come before the test ends.
        std::lock_guard lock(hook_mutex);
        on_sleep = [this](std::chrono::milliseconds) { clock_ms -= 120; };
    }
    loot::request_capture(*loot);
    release_analysis();
    EXPECT_EQ(refreshing.get(), std::unexpected(std::string("loot.superseded")));
    EXPECT_EQ(loot->snapshot().status, "waiting");
    EXPECT_FALSE(loot->snapshot().draft);
    stop();
    {
        std::lock_guard lock(hook_mutex);
        on_sleep = nullptr;
    }

    // A cancel: the draft under review and its file stay.
    with_draft(0);
    auto before = loot->snapshot();
    hold_next_analysis();
    refreshing = std::async(std::launch::async, [this] { return loot::refresh(*loot); });
    ASSERT_TRUE(wait_for_analyses(2));
    auto cancelled = loot::cancel(*loot);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, "review");
    release_analysis();
    EXPECT_EQ(refreshing.get(), std::unexpected(std::string("loot.superseded")));
    auto after = loot->snapshot();
    EXPECT_EQ(after.status, "review");
    EXPECT_EQ(after.draft, before.draft);
    EXPECT_EQ(after.image, before.image);
    EXPECT_TRUE(std::filesystem::exists(pending_file()));
    load();
    EXPECT_EQ(loot->snapshot().draft, before.draft) << "the draft comes back at the next start";
}

}
