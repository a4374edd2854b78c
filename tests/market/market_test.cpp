// Start-up loading of the cache folder, snapshots and scanner quotes, on records written by the
// test. Fetches are held, not run, so only the decisions are seen.

#include "fixture.h"

#include "market/internal.h"

#include <sys/stat.h>

namespace market_test {
namespace {

    std::vector<market::Quote> quotes(std::size_t count, std::string prefix = "item")
    {
        std::vector<market::Quote> list(count);
        for (std::size_t index = 0; index < count; ++index) {
            list[index].id = prefix + std::to_string(index);
            list[index].price = static_cast<double>(index + 1);
        }
        return list;
    }

    class Market : public MarketTest {
    protected:
        void SetUp() override
        {
            MarketTest::SetUp();
            hold_tasks = true;
        }

        void write(const std::string& mode, const market::Cache& cache)
        {
            std::string text;
            base::json::write(text, cache);
            test_support::write_file(cache_folder() / (mode + ".json"), text);
        }

        market::Cache fresh(std::size_t count = 3)
        {
            market::Cache cache;
            cache.version = 1;
            cache.fetchedAt = now();
            cache.expiresAt = now() + 100;
            cache.quotes = quotes(count);
            return cache;
        }

        std::size_t started()
        {
            auto count = held.size();
            held.clear();
            return count;
        }

        void age_file(const std::string& name, std::int64_t seconds)
        {
            auto path = cache_folder() / name;
            auto when = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds);
            std::filesystem::last_write_time(path, when);
        }
    };

    TEST_F(Market, LoadsOnlyCacheFilesThatPassEveryCheckAndLeavesTheOthersOnDisk)
    {
        // The 300/301 s rows sit on the boundary: a second ticking between writing and loading
        // would move them across it.
        freeze_clock();
        struct Row {
            const char* name;
            std::function<void(market::Cache&)> change;
            bool loaded;
        };
        std::vector<Row> rows {
            { "good", [](market::Cache&) {}, true },
            { "version 2", [](market::Cache& c) { c.version = 2; }, false },
            { "version 0", [](market::Cache& c) { c.version = 0; }, false },
            { "15,001 quotes", [](market::Cache& c) { c.quotes = quotes(15'001); }, false },
            { "15,000 quotes", [](market::Cache& c) { c.quotes = quotes(15'000); }, true },
            { "fetched 301 s ahead", [this](market::Cache& c) { c.fetchedAt = now() + 301; }, false },
            { "fetched 300 s ahead", [this](market::Cache& c) { c.fetchedAt = now() + 300; }, true },
            { "an id of 101 bytes", [](market::Cache& c) { c.quotes[1].id = std::string(101, 'a'); }, false },
            { "an id with a full stop", [](market::Cache& c) { c.quotes[1].id = "a.b"; }, false },
        };
        for (auto& row : rows) {
            auto cache = fresh();
            row.change(cache);
            write("pve", cache);
            auto market = open();
            auto snapshot = market.snapshot("pve", false);
            ASSERT_TRUE(snapshot);
            EXPECT_EQ(snapshot->fetchedAt != 0, row.loaded) << row.name;
            EXPECT_TRUE(std::filesystem::exists(cache_folder() / "pve.json")) << row.name;
            started();
        }
    }

    TEST_F(Market, DamagedCacheFilesAreSkipped)
    {
        for (const char* text :
            { "", "{", R"({"version":1,"version":1})", R"({"version":1,"quotes":[{"id":"a","slots":1.5}]})",
                R"({"version":1,"quotes":[{"id":"a","price":1e400}]})", R"({"version":1} x)" }) {
            test_support::write_file(cache_folder() / "pve.json", text);
            auto market = open();
            EXPECT_EQ(market.snapshot("pve", false)->fetchedAt, 0u) << text;
            EXPECT_EQ(test_support::read_file(cache_folder() / "pve.json"), text);
            started();
        }
    }

    TEST_F(Market, AFileOlderThanThirtyDaysIsDeletedAndOneFromTheFutureIsKept)
    {
        write("pve", fresh());
        age_file("pve.json", 2'592'001 + 5);
        write("regular", fresh());
        age_file("regular.json", -3600);
        auto market = open();
        EXPECT_FALSE(std::filesystem::exists(cache_folder() / "pve.json"));
        EXPECT_NE(market.snapshot("regular", false)->fetchedAt, 0u);
    }

    TEST_F(Market, AFileLargerThan24MiBIsSkipped)
    {
        auto cache = fresh(1);
        std::string text;
        base::json::write(text, cache);
        text.append(market::kMaxFileBytes + 1 - text.size(), ' ');
        test_support::write_file(cache_folder() / "pve.json", text);
        EXPECT_EQ(open().snapshot("pve", false)->fetchedAt, 0u);
        text.pop_back();
        test_support::write_file(cache_folder() / "pve.json", text);
        EXPECT_NE(open().snapshot("pve", false)->fetchedAt, 0u);
    }

    // A table of several MiB is written in pieces: the file is the text of the whole record, byte
    // for byte, whatever its quotes hold.
    TEST_F(Market, ASavedCacheFileIsTheRecordsTextAndLoadsBackEqual)
    {
        freeze_clock();
        auto cache = fresh(12'000);
        cache.etag = "\"tag\"";
        cache.nextRetry = 7;
        cache.legacyFailures = 3;
        for (std::size_t index = 0; index < cache.quotes.size(); index += 7) {
            auto& quote = cache.quotes[index];
            quote.name = "Name \"" + std::to_string(index) + "\"\n\u00e9";
            quote.average = index * 0.25;
            quote.fleaLevel = index % 40;
            quote.banned = index % 2 == 0;
            quote.updated = "2026-12-16T00:00:00Z";
            quote.sell = { { "Therapist", 1.5, 1.5, "RUB", 2 }, { "Peacekeeper", 0.01, 140.25, "USD", 4 } };
            quote.buy = { { "Mechanic", 1e21, -3, "EUR", 0 } };
        }
        auto folder = cache_folder();
        market::save_cache(folder, "pve", cache);
        auto text = test_support::read_file(folder / "pve.json");
        ASSERT_TRUE(text);
        ASSERT_GT(text->size(), 2u << 20);
        EXPECT_TRUE(*text == base::json::to_text(cache)) << "the file differs from the record's text";
        EXPECT_FALSE(std::filesystem::exists(folder / "pve.next"));
        auto loaded = market::load_cache(folder, "pve", now());
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(*loaded == cache);

        // The table given apart is written in place of the record's own list.
        auto fields = fresh(0);
        market::save_cache(folder, "regular", fields, cache.quotes);
        fields.quotes = cache.quotes;
        EXPECT_TRUE(test_support::read_file(folder / "regular.json") == base::json::to_text(fields));
    }

    // Start-up reads what a save writes: a record it would refuse for its size is not written, and
    // the last file that loads stays.
    TEST_F(Market, ARecordTooLargeForStartUpIsNotSavedAndTheLastFileThatLoadsStays)
    {
        freeze_clock();
        // `count` quotes with `offers` sell offers in all and a text of exactly `bytes`.
        auto record = [this](std::size_t count, std::size_t offers, std::size_t bytes) {
            auto cache = fresh(count);
            for (std::size_t offer = 0; offer < offers; ++offer)
                cache.quotes[offer % count].sell.emplace_back();
            auto size = base::json::to_text(cache).size();
            if (bytes > size)
                cache.quotes[0].name.append(bytes - size, 'x');
            return cache;
        };
        constexpr std::size_t kQuotes = 1'000;
        struct Row {
            const char* why;
            market::Cache cache;
            bool saved;
        };
        const Row rows[] = {
            { "text of 24 MiB", record(kQuotes, 0, market::kMaxFileBytes), true },
            { "text of 24 MiB and 1 byte", record(kQuotes, 0, market::kMaxFileBytes + 1), false },
            { "300,000 elements", record(kQuotes, market::kMaxElements - kQuotes, 0), true },
            { "300,001 elements", record(kQuotes, market::kMaxElements - kQuotes + 1, 0), false },
            { "15,001 quotes", record(market::kMaxQuotes + 1, 0, 0), false },
        };
        auto folder = cache_folder();
        auto last = fresh(kQuotes);
        for (const auto& row : rows) {
            market::save_cache(folder, "pve", last);
            market::save_cache(folder, "pve", row.cache);
            auto loaded = market::load_cache(folder, "pve", now());
            EXPECT_TRUE(loaded && *loaded == (row.saved ? row.cache : last)) << row.why;
        }
    }

    TEST_F(Market, TheSourceBlockStartsFromTheLargestStoredCopy)
    {
        auto a = fresh();
        a.sourceRetry = now() + 100;
        auto b = fresh();
        b.sourceRetry = now() + 250;
        write("pve", a);
        write("regular", b);
        auto market = open();
        market.block_source(0);
        auto text = test_support::read_file(cache_folder() / "pve.json");
        EXPECT_NE(text->find("\"sourceRetry\":" + std::to_string(b.sourceRetry)), std::string::npos);
    }

    TEST_F(Market, ManualRefreshFileForms)
    {
        struct Row {
            const char* name;
            std::string text;
            std::optional<std::string> settings_mode;
            std::string expected_map; // as written back, or the unchanged file
            std::string file_after;
        };
        std::vector<Row> rows {
            { "object", R"({"pve":1700000000,"nope":5})", "regular", R"({"pve":1700000000})",
                R"({"pve":1700000000,"nope":5})" },
            { "earlier number", "1700000000 \n", "pvp-season", R"({"pvp-season":1700000000})",
                R"({"pvp-season":1700000000})" },
            { "earlier number, unknown mode", "1700000000", "arena", "{}", "{}" },
            { "earlier number, unreadable settings", "5", std::nullopt, R"({"regular":5})",
                R"({"regular":5})" },
            { "negative", "-5", "pve", "{}", "-5" },
            { "object with text", R"({"pve":"1"})", "pve", "{}", R"({"pve":"1"})" },
        };
        for (auto& row : rows) {
            test_support::write_file(cache_folder() / "manual-refresh.json", row.text);
            game_mode = row.settings_mode;
            auto folder = cache_folder();
            auto loaded = market::load_manual_refresh(folder, [this] { return game_mode; });
            std::string map;
            base::json::write(map, loaded.times);
            EXPECT_EQ(map, row.expected_map) << row.name;
            EXPECT_EQ(test_support::read_file(folder / "manual-refresh.json"), row.file_after) << row.name;
            EXPECT_FALSE(loaded.rewrite_failed) << row.name;
        }
    }

    TEST_F(Market, AFolderAtTheTemporaryDoesNotKeepTheEarlierFormFromBeingRewritten)
    {
        test_support::write_file(cache_folder() / "manual-refresh.json", "1700000000");
        // The temporary name is taken by a folder: it is moved aside, with what it holds.
        std::filesystem::create_directories(cache_folder() / "manual-refresh.next" / "x");
        auto market = open();
        EXPECT_NE(test_support::read_file(cache_folder() / "manual-refresh.json"), "1700000000");
        EXPECT_EQ(market.snapshot("regular", false)->manualRefreshAt, 1'700'000'000u);
        EXPECT_FALSE(std::filesystem::exists(cache_folder() / "manual-refresh.next"));
    }

    TEST_F(Market, SnapshotAnswers)
    {
        auto market = open();
        EXPECT_EQ(market.snapshot("PVE", false).error(), "market.invalidMode");

        auto first = market.snapshot("pve", false);
        EXPECT_TRUE(first->refreshing);
        EXPECT_TRUE(first->stale);
        EXPECT_EQ(started(), 1u);
        EXPECT_TRUE(market.snapshot("pve", false)->refreshing);
        EXPECT_EQ(started(), 0u);
        EXPECT_EQ(base::json::to_text(*market.snapshot("pve", false)),
            R"({"mode":"pve","manualRefreshAt":0,"fetchedAt":0,"expiresAt":0,"retryAt":0,"refreshing":true,"stale":true,"quotes":[]})");
    }

    TEST_F(Market, StaleAndShownByAge)
    {
        freeze_clock();
        struct Row {
            const char* name;
            std::uint64_t age;
            std::int64_t expires_in;
            bool stale;
            bool shown;
            bool fetch;
        };
        for (const auto& row : { Row { "600 s old", 600, 100, false, true, false },
                 Row { "601 s old", 601, 100, true, true, false },
                 Row { "700 s old, expired", 700, 0, true, true, true },
                 Row { "7 days old", 604'800, 100, true, true, false },
                 Row { "7 days and 1 s old", 604'801, 100, true, false, false } }) {
            auto cache = fresh();
            cache.fetchedAt = now() - row.age;
            cache.expiresAt = now() + row.expires_in;
            write("pve", cache);
            auto market = open();
            auto snapshot = market.snapshot("pve", false);
            EXPECT_EQ(snapshot->stale, row.stale) << row.name;
            EXPECT_EQ(snapshot->quotes.empty(), !row.shown) << row.name;
            EXPECT_EQ(started(), row.fetch ? 1u : 0u) << row.name;
            // The scanner knows only expiry, and sees the quotes at any age.
            auto set = market.scanner_quotes("pve", { "item1" });
            EXPECT_EQ(set.stale, row.expires_in <= 0) << row.name;
            EXPECT_EQ(set.quotes.size(), 1u) << row.name;
            held.clear();
        }
    }

    TEST_F(Market, AStoredCooldownAheadOfTheClockDoesNotRefuseManualRefreshes)
    {
        freeze_clock();
        write("pve", fresh());
        test_support::write_file(cache_folder() / "manual-refresh.json", R"({"pve":18446744073709551615})");
        auto market = open();
        auto first = market.snapshot("pve", true);
        EXPECT_EQ(started(), 1u);
        EXPECT_LE(first->manualRefreshAt, now() + 300);
        EXPECT_GE(first->manualRefreshAt, now() + 299);
    }

    // The program itself waits at most six hours; a time further ahead was written at another clock.
    TEST_F(Market, AStoredRetryTimeFurtherAheadThanTheLongestWaitCountsAsNow)
    {
        freeze_clock();
        struct Case {
            std::uint64_t ahead;
            bool honoured;
        };
        const Case cases[]
            = { { 21'600, true }, { 21'601, false }, { 23 * 3'600, false }, { UINT64_MAX - now(), false } };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.ahead);
            auto waiting = fresh();
            waiting.nextRetry = now() + row.ahead;
            write("pve", waiting);
            auto market = open();
            auto snapshot = market.snapshot("pve", true);
            if (row.honoured) {
                EXPECT_EQ(started(), 0u);
                EXPECT_EQ(snapshot->retryAt, waiting.nextRetry);
            } else {
                EXPECT_EQ(started(), 1u) << "the manual refresh is not held back";
                EXPECT_LE(snapshot->retryAt, now());
            }
            std::filesystem::remove(cache_folder() / "manual-refresh.json");
        }
    }

    TEST_F(Market, ManualRefreshCooldown)
    {
        freeze_clock();
        write("pve", fresh());
        auto market = open();
        auto first = market.snapshot("pve", true);
        EXPECT_EQ(started(), 1u);
        auto cooldown = first->manualRefreshAt;
        EXPECT_GE(cooldown, now() + 299);
        // The fetch is still running: nothing new, and the cooldown is not started again.
        EXPECT_EQ(market.snapshot("pve", true)->manualRefreshAt, cooldown);
        EXPECT_EQ(started(), 0u);
        // Done, but inside the cooldown: the snapshot only.
        {
            auto reopened = open();
            offset = 299;
            EXPECT_EQ(reopened.snapshot("pve", true)->manualRefreshAt, cooldown);
            EXPECT_EQ(started(), 0u);
            offset = 300 + 2;
            EXPECT_GT(reopened.snapshot("pve", true)->manualRefreshAt, cooldown);
            EXPECT_EQ(started(), 1u);
        }
        // While "retryAt" lies ahead a manual request starts nothing and keeps the cooldown.
        offset = 0;
        auto waiting = fresh();
        waiting.nextRetry = now() + 1000;
        write("regular", waiting);
        auto again = open();
        auto snapshot = again.snapshot("regular", true);
        EXPECT_EQ(snapshot->retryAt, waiting.nextRetry);
        EXPECT_EQ(snapshot->manualRefreshAt, 0u);
        EXPECT_EQ(started(), 0u);
    }

    TEST_F(Market, AManualRefreshThatCannotBeSavedAnswersUnavailable)
    {
        write("pve", fresh());
        auto market = open();
        // A plain file where the market's folder must be: nothing can be written in it.
        std::filesystem::remove_all(cache_folder());
        test_support::write_file(cache_folder(), "x");
        EXPECT_EQ(market.snapshot("pve", true).error(), "market.unavailable");
        EXPECT_EQ(started(), 0u);
        EXPECT_EQ(market.snapshot("pve", false)->manualRefreshAt, 0u);
    }

    TEST_F(Market, ScannerQuotesKeepTheTableOrderAndStartAOneShotSnapshotForANewMode)
    {
        auto cache = fresh();
        write("pve", cache);
        auto market = open();
        auto set = market.scanner_quotes("pve", { "item2", "item2", "item0" });
        ASSERT_EQ(set.quotes.size(), 2u);
        EXPECT_EQ(set.quotes[0].id, "item0");
        EXPECT_EQ(set.quotes[1].id, "item2");
        EXPECT_FALSE(set.stale);
        EXPECT_EQ(started(), 0u);

        auto other = market.scanner_quotes("regular", { "item0" });
        EXPECT_TRUE(other.stale);
        EXPECT_TRUE(other.quotes.empty());
        ASSERT_EQ(held.size(), 1u);
        // The one-shot task's snapshot creates the record and starts the fetch.
        auto task = std::move(held[0]);
        held.clear();
        task();
        EXPECT_EQ(started(), 1u);
        EXPECT_TRUE(market.snapshot("regular", false)->refreshing);

        EXPECT_TRUE(market.scanner_quotes("arena", { "item0" }).stale);
        EXPECT_EQ(started(), 0u);
    }

}
}
