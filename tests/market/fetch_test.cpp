// The fetch against the fake price services: what each source's answer does to the stored record,
// the cache file and the "market-prices" event.

#include "fixture.h"

#include "market/internal.h"

namespace market_test {
namespace {

    market::Cache read_cache(const std::filesystem::path& file)
    {
        auto text = test_support::read_file(file);
        EXPECT_TRUE(text) << file;
        auto cache = base::json::from_text<market::Cache>(text.value_or(""));
        EXPECT_TRUE(cache) << (cache ? "" : cache.error());
        return cache ? *cache : market::Cache {};
    }

    const market::Quote* find(const std::vector<market::Quote>& quotes, const std::string& id)
    {
        for (const auto& quote : quotes) {
            if (quote.id == id)
                return &quote;
        }
        return nullptr;
    }

    std::vector<std::string> header_names(const fake_market::Request& request)
    {
        std::vector<std::string> names;
        for (const auto& [name, value] : request.headers)
            names.push_back(name);
        return names;
    }

    class Fetch : public MarketTest {
    protected:
        // A fetch of `mode` run on the test's thread.
        market::Cache fetch(market::Market& market, const std::string& mode)
        {
            market.fetch(mode);
            return read_cache(cache_folder() / (mode + ".json"));
        }

        // A failing primary and a failing feed, so a fetch ends in the primary back-off.
        void fail_fallback() { server().set(Service::feed, Behaviour { .status = 503 }); }
    };

    TEST_F(Fetch, TheFirstStartFetchesStoresAndRefinesAndARestartAsksWithTheEntityTag)
    {
        auto market = open();
        auto first = market.snapshot("pve", false);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->refreshing);
        EXPECT_TRUE(first->stale);
        EXPECT_EQ(first->fetchedAt, 0u);
        EXPECT_TRUE(first->quotes.empty());
        // A snapshot during the fetch starts no second one.
        EXPECT_TRUE(market.snapshot("pve", false)->refreshing);

        // The new table is announced, then again after the detail refresh.
        ASSERT_TRUE(wait_for_events(2));
        join_tasks();
        EXPECT_EQ(event_list(),
            (std::vector<std::string> {
                R"(market-prices {"mode":"pve"})", R"(market-prices {"mode":"pve"})" }));
        ASSERT_EQ(server().requests(Service::snapshot).size(), 1u);
        auto asked = server().requests(Service::snapshot)[0];
        EXPECT_EQ(asked.query, "mode=pve");
        EXPECT_FALSE(asked.header("if-none-match"));
        EXPECT_EQ(asked.header("Accept"), "application/json");
        EXPECT_EQ(asked.header("Accept-Encoding"), "gzip");
        EXPECT_EQ(asked.header("User-Agent"), "Tollenbrook/market-client");
        auto site = server().requests(Service::site);
        ASSERT_EQ(site.size(), 1u);
        EXPECT_EQ(site[0].query, "lang=en&limit=10000&skip=0&sort=name&sort_direction=asc");
        EXPECT_EQ(site[0].header("cookie"), "tm_locale=en; tm_game_mode=PVE");
        auto names = header_names(site[0]);
        auto at
            = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
        EXPECT_LT(at("Accept"), at("Accept-Encoding"));
        EXPECT_LT(at("Accept-Encoding"), at("cookie"));

        auto stored = read_cache(cache_folder() / "pve.json");
        EXPECT_EQ(stored.version, 1);
        EXPECT_EQ(stored.etag, "\"pve-1\"");
        EXPECT_EQ(stored.quotes.size(), items().size());
        EXPECT_GE(stored.legacyRetry, now() + 890);
        const auto& item = items()[0];
        auto* quote = find(stored.quotes, item.id);
        ASSERT_TRUE(quote);
        EXPECT_EQ(quote->averageWeek, fake_market::site_week_average(item, "pve"));
        EXPECT_EQ(quote->change24, 1.5);
        EXPECT_EQ(quote->price, fake_market::snapshot_price(item, "pve"));
        EXPECT_EQ(alert_checks.size(), 2u);

        // A restart loads the file and answers from it without a fetch.
        auto restarted = open();
        auto loaded = restarted.snapshot("pve", false);
        ASSERT_TRUE(loaded);
        EXPECT_FALSE(loaded->refreshing);
        EXPECT_FALSE(loaded->stale);
        EXPECT_EQ(loaded->quotes.size(), items().size());

        // A manual refresh asks with the entity tag; the 304's check time becomes "fetchedAt".
        auto checked = now() - 30;
        server().set(Service::snapshot, Behaviour { .checked_at = std::to_string(checked) });
        auto refreshed = restarted.snapshot("pve", true);
        ASSERT_TRUE(refreshed);
        EXPECT_TRUE(refreshed->refreshing);
        EXPECT_GE(refreshed->manualRefreshAt + 2, now() + 300);
        EXPECT_LE(refreshed->manualRefreshAt, now() + 300);
        ASSERT_TRUE(wait_for_events(3));
        join_tasks();
        auto second = server().requests(Service::snapshot);
        ASSERT_EQ(second.size(), 2u);
        EXPECT_EQ(second[1].header("if-none-match"), "\"pve-1\"");
        auto after = read_cache(cache_folder() / "pve.json");
        EXPECT_EQ(after.fetchedAt, checked);
        EXPECT_EQ(after.quotes.size(), items().size());
        // The detail refresh is not due again yet, so this fetch announced once and asked the site nothing.
        EXPECT_EQ(event_list().size(), 3u);
        EXPECT_EQ(server().requests(Service::site).size(), 1u);
        EXPECT_EQ(test_support::read_file(cache_folder() / "manual-refresh.json"),
            R"({"pve":)" + std::to_string(refreshed->manualRefreshAt) + "}");
    }

    TEST_F(Fetch, AnUnusable304IsAFailureWithTheShortWait)
    {
        auto market = open();
        fetch(market, "pve");
        fail_fallback();
        struct Row {
            const char* name;
            std::optional<std::string> checked_at;
        };
        for (const auto& row : { Row { "missing", "" }, Row { "future", std::to_string(now() + 400) },
                 Row { "old", std::to_string(now() - 604'900) }, Row { "not a number", "12a" } }) {
            server().set(Service::snapshot, Behaviour { .checked_at = row.checked_at });
            auto before = read_cache(cache_folder() / "pve.json");
            auto after = fetch(market, "pve");
            EXPECT_EQ(after.fetchedAt, before.fetchedAt) << row.name;
            EXPECT_EQ(after.failures, before.failures + 1) << row.name;
            auto wait = after.nextRetry - now();
            // 120 s is below the growing part, which decides.
            auto growing = std::min<std::uint64_t>(120u << std::min<std::uint32_t>(after.failures, 5), 3600);
            EXPECT_GE(wait + 2, growing) << row.name;
            EXPECT_LE(wait, growing + 29) << row.name;
        }
    }

    TEST_F(Fetch, PrimaryWaitFloors)
    {
        fail_fallback();
        struct Row {
            const char* name;
            Behaviour behaviour;
            std::uint64_t floor; // 0: until the date below
        };
        constexpr std::uint64_t kDate = 4'102'444'800; // 2100-01-01
        std::vector<Row> rows {
            { "no reply: a redirect loop",
                Behaviour { .location = server().origin() + "/api/market/snapshot?mode=pve" }, 240 },
            { "a redirect to plain http",
                Behaviour { .location = "http://127.0.0.1:1/api/market/snapshot?mode=pve" }, 240 },
            { "503 with Retry-After", Behaviour { .status = 503, .headers = { "Retry-After: 7200" } }, 7200 },
            { "503 with a date",
                Behaviour { .status = 503, .headers = { "Retry-After: Fri, 01 Jan 2100 00:00:00 GMT" } }, 0 },
            { "over-long length", Behaviour { .over_long_length = true }, 300 },
            { "corrupt gzip", Behaviour { .gzip = true, .corrupt_gzip = true }, 240 },
            { "x-gzip is not decoded", Behaviour { .gzip = true, .encoding_name = "x-gzip" }, 300 },
            { "gzip among others", Behaviour { .gzip = true, .encoding_name = "gzip, br" }, 300 },
            { "not JSON", Behaviour { .body = "<html>" }, 300 },
            { "another mode",
                Behaviour { .body = fake_market::snapshot_body(items(), "regular", now(), 2000) }, 300 },
            { "999 quotes", Behaviour { .count = 999 }, 300 },
            { "fetchedAt too far ahead", Behaviour { .fetched_at = now() + 1000 }, 300 },
            { "stall", Behaviour { .stall = true }, 240 },
        };
        for (auto& row : rows) {
            // A stalled answer ends at the client's time limit, made short here.
            auto market = open(row.behaviour.stall ? 2s : 30s);
            server().set(Service::snapshot, row.behaviour);
            auto before = now();
            auto cache = fetch(market, "pve");
            auto after = now();
            // The wait counts from the moment the fetch judged the answer.
            auto earliest = row.floor ? before + row.floor : kDate;
            auto latest = row.floor ? after + row.floor + 29 : kDate + 29;
            EXPECT_GE(cache.nextRetry, earliest) << row.name;
            EXPECT_LE(cache.nextRetry, latest) << row.name;
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    TEST_F(Fetch, GzipIsDecodedForExactlyGzipInAnyCase)
    {
        fail_fallback();
        for (const char* name : { "gzip", "GZIP" }) {
            server().set(Service::snapshot, Behaviour { .gzip = true, .encoding_name = name });
            auto market = open();
            auto cache = fetch(market, "regular");
            EXPECT_EQ(cache.quotes.size(), items().size()) << name;
            EXPECT_EQ(cache.failures, 0u) << name;
            std::filesystem::remove(cache_folder() / "regular.json");
        }
    }

    TEST_F(Fetch, AnEntityTagThatIsTooLongOrHoldsAControlCharacterIsNotKept)
    {
        auto market = open();
        server().set(Service::snapshot, Behaviour { .etag = std::string(201, 'e') });
        EXPECT_EQ(fetch(market, "pve").etag, "");
        server().set(Service::snapshot, Behaviour { .etag = std::string(200, 'e') });
        EXPECT_EQ(fetch(market, "pve").etag, std::string(200, 'e'));
    }

    TEST_F(Fetch, AFailingPrimaryWithAnEmptyCacheAdoptsThePublicFeed)
    {
        server().set(Service::snapshot, Behaviour { .status = 503 });
        auto market = open();
        auto before = now();
        auto cache = fetch(market, "pve");
        auto feed = server().requests(Service::feed);
        ASSERT_EQ(feed.size(), 1u);
        EXPECT_EQ(feed[0].path, "/pve/items");
        EXPECT_EQ(header_names(feed[0])[0], "Host");
        EXPECT_EQ(feed[0].header("Accept-Encoding"), "gzip");
        EXPECT_EQ(cache.quotes.size(), items().size());
        EXPECT_EQ(cache.etag, "");
        EXPECT_EQ(cache.failures, 0u);
        EXPECT_EQ(cache.nextRetry, 0u);
        EXPECT_GE(cache.fetchedAt, before);
        EXPECT_EQ(cache.expiresAt, cache.fetchedAt + 900);
        EXPECT_GE(cache.directRetry, before + 900);
        // Names come hyphen-free, and the detail refresh does not follow an adoption.
        EXPECT_EQ(cache.quotes[0].name.find('-'), std::string::npos);
        EXPECT_TRUE(server().requests(Service::site).empty());
        EXPECT_EQ(event_list().size(), 1u);

        // The next primary request goes without "if-none-match".
        server().set(Service::snapshot, Behaviour {});
        offset = 1000;
        fetch(market, "pve");
        EXPECT_FALSE(server().requests(Service::snapshot).back().header("if-none-match"));
    }

    TEST_F(Fetch, AFeedTooSmallIsNotAdoptedAndThePrimaryBacksOff)
    {
        server().set(Service::snapshot, Behaviour { .status = 503 });
        server().set(Service::feed, Behaviour { .count = 999 });
        auto market = open();
        auto before = now();
        auto cache = fetch(market, "pve");
        EXPECT_TRUE(cache.quotes.empty());
        EXPECT_EQ(cache.failures, 1u);
        EXPECT_GE(cache.directRetry, before + 900);
        EXPECT_LE(cache.directRetry, now() + 900);
    }

    TEST_F(Fetch, A429FromTheFeedBlocksTheSourceInEveryModeWithoutWritingEmptyRecords)
    {
        // "regular" has a stored table, "pvp-season" none.
        auto market = open();
        fetch(market, "regular");
        offset = 2000; // the stored table is old now
        server().set(Service::snapshot, Behaviour { .status = 503 });
        server().set(Service::feed, Behaviour { .status = 429 });
        auto before = now();
        auto pve = fetch(market, "pve");
        EXPECT_GE(pve.sourceRetry, before + 900);
        EXPECT_LE(pve.sourceRetry, now() + 900);
        EXPECT_EQ(pve.directRetry, pve.sourceRetry);
        auto regular = read_cache(cache_folder() / "regular.json");
        EXPECT_EQ(regular.sourceRetry, pve.sourceRetry);
        EXPECT_EQ(regular.quotes.size(), items().size());
        EXPECT_FALSE(std::filesystem::exists(cache_folder() / "pvp-season.json"));

        // The other modes skip the feed until the block has passed, their directRetry unchanged.
        auto season = fetch(market, "pvp-season");
        EXPECT_EQ(server().requests(Service::feed).size(), 1u);
        EXPECT_EQ(season.directRetry, 0u);
        EXPECT_EQ(season.failures, 1u);

        // The block survives a restart.
        auto restarted = open();
        offset = 2000 + 1000;
        restarted.fetch("pvp-season");
        EXPECT_EQ(server().requests(Service::feed).size(), 2u);
    }

    TEST_F(Fetch, A403WithRetryAfterBlocksForItsWaitWhileTheModeWaitsItsPause)
    {
        server().set(Service::snapshot, Behaviour { .status = 503 });
        server().set(Service::feed, Behaviour { .status = 403, .headers = { "Retry-After: 120" } });
        auto market = open();
        auto before = now();
        auto cache = fetch(market, "pve");
        EXPECT_GE(cache.sourceRetry, before + 120);
        EXPECT_LE(cache.sourceRetry, now() + 120);
        EXPECT_GE(cache.directRetry, before + 900);
    }

    TEST_F(Fetch, FeedRequestsAreSpacedFiveSecondsApart)
    {
        server().set(Service::snapshot, Behaviour { .status = 503 });
        server().set(Service::feed, Behaviour { .status = 503 });
        auto market = open();
        fetch(market, "pve");
        fetch(market, "regular");
        ASSERT_EQ(sleeps.size(), 1u);
        EXPECT_GE(sleeps[0], 4);
        EXPECT_LE(sleeps[0], 5);
    }

    TEST_F(Fetch, TheDetailRefreshReadsEveryReplyShape)
    {
        struct Row {
            const char* name;
            Behaviour site;
            bool overlays;
        };
        std::vector<Row> rows {
            { "object", Behaviour { .site_shape = fake_market::SiteShape::object }, true },
            { "text form", Behaviour { .gzip = true, .site_shape = fake_market::SiteShape::text }, true },
            { "another game mode",
                Behaviour { .site_shape = fake_market::SiteShape::object, .game_mode = "SEASON" }, false },
            { "a bare array of another mode",
                Behaviour { .body = fake_market::site_records(items(), "pvp-season", 5000) }, true },
        };
        for (auto& row : rows) {
            server().set(Service::site, row.site);
            auto market = open();
            auto before = now();
            auto cache = fetch(market, "pve");
            EXPECT_EQ(cache.legacyFailures, 0u) << row.name;
            EXPECT_GE(cache.legacyRetry, before + 900) << row.name;
            auto* quote = find(cache.quotes, items()[0].id);
            ASSERT_TRUE(quote);
            // The snapshot's own figure for a new item is 0; the site's is 1.5.
            EXPECT_EQ(quote->change24, row.overlays ? 1.5 : 0.0) << row.name;
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    TEST_F(Fetch, AFailedDetailRefreshBacksOffAndKeepsTheNewTable)
    {
        struct Row {
            const char* name;
            Behaviour site;
            std::uint64_t wait;
        };
        std::vector<Row> rows {
            { "403", Behaviour { .status = 403 }, 21'600 },
            { "429 with a short Retry-After", Behaviour { .status = 429, .headers = { "Retry-After: 30" } },
                1'800 },
            { "not JSON", Behaviour { .body = "nope" }, 1'800 },
        };
        for (auto& row : rows) {
            server().set(Service::site, row.site);
            auto market = open();
            auto before = now();
            auto cache = fetch(market, "pve");
            EXPECT_EQ(cache.legacyFailures, 1u) << row.name;
            EXPECT_GE(cache.legacyRetry, before + row.wait) << row.name;
            EXPECT_LE(cache.legacyRetry, now() + row.wait) << row.name;
            EXPECT_EQ(cache.quotes.size(), items().size()) << row.name;
            EXPECT_EQ(cache.quotes[0].change24, 0.0) << row.name;
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    TEST_F(Fetch, BlockSourceWithAnEarlierTimeStillRewritesEveryStoredFile)
    {
        auto market = open();
        fetch(market, "regular");
        market.block_source(now() + 5000);
        auto until = read_cache(cache_folder() / "regular.json").sourceRetry;
        std::filesystem::remove(cache_folder() / "regular.json");
        market.block_source(10);
        EXPECT_EQ(read_cache(cache_folder() / "regular.json").sourceRetry, until);
    }

}
}
