// Replies and cache files within the byte limits that are made of a great many tiny elements: each
// is judged as before, and the program's peak memory stays far below what reading them whole
// would take (each quote of `{"id":"a"},` costs some 290 bytes once read, an empty site record in
// a generic document some 150).

#include "fixture.h"

#include "market/cache.h"

#include <sys/resource.h>

namespace market_test {
namespace {

    // The process's peak resident size so far, in MiB.
    double peak_mib()
    {
        rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_maxrss) / 1024.0;
    }

    // `head`, then `element` as often as fits under the 24 MiB limit, then `tail`. `element` ends
    // with the comma that separates it from the next; the last one loses it.
    std::string bomb(const std::string& head, std::string_view element, const std::string& tail)
    {
        std::string text = head;
        auto room = market::kMaxFileBytes - 64 - head.size() - tail.size();
        text.reserve(market::kMaxFileBytes);
        while (text.size() + element.size() <= head.size() + room)
            text.append(element);
        text.pop_back();
        return text + tail;
    }

    // Several times the 100 MiB goal above idle, which the benchmarks measure: here the fake
    // server's own copies of the body and a sanitizer's quarantine of freed blocks count as well.
    // Reading any of these replies whole takes more than a gigabyte.
    constexpr double kCeiling = 600;

    class Bombs : public MarketTest {
    protected:
        market::Cache fetch(market::Market& market, const std::string& mode)
        {
            market.fetch(mode);
            auto text = test_support::read_file(cache_folder() / (mode + ".json"));
            EXPECT_TRUE(text);
            auto cache = base::json::from_text<market::Cache>(text.value_or(""));
            EXPECT_TRUE(cache) << (cache ? "" : cache.error());
            return cache ? *cache : market::Cache {};
        }
    };

    TEST_F(Bombs, SnapshotsOfTinyQuotesOrOffersAreRefusedAsBadSnapshots)
    {
        server().set(Service::feed, Behaviour { .status = 503 });
        auto start = peak_mib();
        auto head = R"({"mode":"pve","fetchedAt":)" + std::to_string(now()) + R"(,"quotes":[)";
        const std::pair<const char*, std::string> bodies[] = {
            { "quotes", bomb(head, R"({"id":"a"},)", "]}") },
            { "offers in one quote", bomb(head + R"({"id":"a","buy":[)", "{},", "]}]}") },
        };
        for (const auto& [why, body] : bodies) {
            server().set(Service::snapshot, Behaviour { .body = body, .gzip = true });
            auto market = open();
            auto before = now();
            auto cache = fetch(market, "pve");
            EXPECT_TRUE(cache.quotes.empty()) << why;
            EXPECT_GE(cache.nextRetry, before + 300) << why;
            EXPECT_LE(cache.nextRetry, now() + 300 + 29) << why;
            EXPECT_LT(peak_mib() - start, kCeiling) << why;
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    TEST_F(Bombs, SiteListsOfTinyOrDeepRecordsStillRefineTheTable)
    {
        auto start = peak_mib();
        const std::pair<const char*, std::string> bodies[] = {
            { "empty records", bomb("[", "{},", "]") },
            { "one record of many members",
                bomb(R"([{"bsgId":")" + items()[0].id + R"(","change24":1.5,"grid":[)", "[],", "]}]") },
            { "a record whose name hides a list",
                bomb(R"([{"bsgId":")" + items()[0].id + R"(","change24":1.5,"name":[)", "{},", "]}]") },
        };
        for (const auto& [why, body] : bodies) {
            server().set(Service::site, Behaviour { .body = body, .gzip = true });
            auto market = open();
            auto before = now();
            auto cache = fetch(market, "pve");
            // A list that reads is a done refresh, whatever it held.
            EXPECT_EQ(cache.legacyFailures, 0u) << why;
            EXPECT_GE(cache.legacyRetry, before + 900) << why;
            EXPECT_GE(cache.quotes.size(), market::kMinQuotes) << why;
            EXPECT_LT(peak_mib() - start, kCeiling) << why;
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    TEST_F(Bombs, FeedsOfTinyItemsAreNotAdopted)
    {
        server().set(Service::snapshot, Behaviour { .status = 503 });
        auto start = peak_mib();
        std::string items;
        items.reserve(market::kMaxFileBytes);
        items = R"({"data":{"items":{)";
        for (std::size_t index = 0; items.size() < market::kMaxFileBytes - 64; ++index)
            items += "\"a" + std::to_string(index) + "\":{},";
        items.pop_back();
        items += "}}}";
        const std::pair<const char*, std::string> bodies[] = {
            { "many items", items },
            { "one item of many types", bomb(R"({"data":{"items":{"a":{"types":[)", R"("",)", "]}}}}") },
        };
        for (const auto& [why, body] : bodies) {
            server().set(Service::feed, Behaviour { .body = body, .gzip = true });
            auto market = open();
            auto before = now();
            auto cache = fetch(market, "pve");
            EXPECT_TRUE(cache.quotes.empty()) << why;
            EXPECT_EQ(cache.failures, 1u) << why;
            EXPECT_GE(cache.directRetry, before + 900) << why;
            EXPECT_LT(peak_mib() - start, kCeiling) << why;
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    TEST_F(Bombs, ADamagedCacheFileOfTinyQuotesIsSkippedAtStartUp)
    {
        std::filesystem::create_directories(cache_folder());
        auto head = R"({"version":1,"fetchedAt":)" + std::to_string(now()) + R"(,"quotes":[)";
        test_support::write_file(cache_folder() / "regular.json", bomb(head, R"({"id":"a"},)", "]}"));
        auto start = peak_mib();
        hold_tasks = true;
        auto market = open();
        auto snapshot = market.snapshot("regular", false);
        ASSERT_TRUE(snapshot);
        EXPECT_TRUE(snapshot->quotes.empty());
        EXPECT_EQ(snapshot->fetchedAt, 0u);
        EXPECT_LT(peak_mib() - start, kCeiling);
    }

}
}
