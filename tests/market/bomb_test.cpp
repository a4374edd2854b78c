// Replies and cache files within the byte limits that are made of a great many tiny elements, and
// the limits on elements that keep them from being read whole: a document of more than 300,000
// array elements in all is refused, the site's list is taken up to its 10,000th record. Each read
// is held to a bound of the heap it may take at its peak, which a read without the element limit
// passes many times over; the time such documents take is measured by the market benchmark.

#include "fixture.h"

#include "market/cache.h"
#include "market/sources.h"
#include "support/json_text.h"
#include "support/peak_memory.h"

#include <algorithm>

namespace market_test {
namespace {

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

    // Quotes take one element each, so 299,000 offers beside 1,000 quotes make 300,000 in all.
    constexpr std::size_t kQuotes = 1'000;
    constexpr std::size_t kOffersWithin = market::kMaxElements - kQuotes;

    // What one fetch or start-up read may hold at its peak: the reply as the fake service keeps and
    // compresses it, its text as it is inflated (up to twice the 24 MiB limit while it grows) and a
    // table within the element limit. Without the limit the same documents take gigabytes.
    constexpr std::size_t kPeakBound = 100 * support::MiB;
    // Nothing of a refused document stays; a table kept is at most this.
    constexpr std::size_t kHeldBound = 32 * support::MiB;

    class Bombs : public MarketTest {
    protected:
        market::Cache fetch(market::Market& market, const std::string& mode)
        {
            market.fetch(mode);
            return stored(market, mode);
        }

        // The cache file the last fetch of `mode` left.
        market::Cache stored(market::Market&, const std::string& mode)
        {
            auto text = test_support::read_file(cache_folder() / (mode + ".json"));
            EXPECT_TRUE(text);
            auto cache = base::json::from_text<market::Cache>(text.value_or(""));
            EXPECT_TRUE(cache) << (cache ? "" : cache.error());
            return cache ? *cache : market::Cache {};
        }

        // The first kQuotes items of the catalogue as bare quotes, the last one with `offers`
        // empty sell offers.
        std::string quote_list(std::size_t offers)
        {
            std::string text;
            for (std::size_t index = 0; index < kQuotes; ++index) {
                text += (index > 0 ? R"(,{"id":")" : R"({"id":")") + items()[index].id + '"';
                if (index + 1 == kQuotes)
                    text += R"(,"sell":[)" + test_support::repeated("{}", offers) + "]";
                text += '}';
            }
            return text;
        }
    };

    TEST_F(Bombs, SnapshotsOfTinyQuotesOrOffersAreRefusedAsBadSnapshots)
    {
        server().set(Service::feed, Behaviour { .status = 503 });
        auto head = R"({"mode":"pve","fetchedAt":)" + std::to_string(now()) + R"(,"quotes":[)";
        struct Row {
            const char* why;
            std::string body;
            bool taken;
        };
        const Row rows[] = {
            { "quotes", bomb(head, R"({"id":"a"},)", "]}"), false },
            { "offers in one quote", bomb(head + R"({"id":"a","buy":[)", "{},", "]}]}"), false },
            { "300,000 elements in all", head + quote_list(kOffersWithin) + "]}", true },
            { "300,001 elements in all", head + quote_list(kOffersWithin + 1) + "]}", false },
        };
        for (const auto& row : rows) {
            server().set(Service::snapshot, Behaviour { .body = row.body, .gzip = true });
            auto market = open();
            auto before = now();
            support::PeakMemory window;
            market.fetch("pve");
            EXPECT_LE(window.peak(), kPeakBound) << row.why;
            EXPECT_LE(window.held(), kHeldBound) << row.why;
            std::printf("%s: peak %zu KiB\n", row.why, window.peak() / 1024);
            auto cache = stored(market, "pve");
            if (row.taken) {
                ASSERT_EQ(cache.quotes.size(), kQuotes) << row.why;
                EXPECT_EQ(cache.quotes.back().sell.size(), kOffersWithin) << row.why;
                EXPECT_EQ(cache.failures, 0u) << row.why;
            } else {
                EXPECT_TRUE(cache.quotes.empty()) << row.why;
                EXPECT_GE(cache.nextRetry, before + 300) << row.why;
                EXPECT_LE(cache.nextRetry, now() + 300 + 29) << row.why;
            }
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    // Every quote is stored with all its keys, so a snapshot within the byte limit can make more
    // text than start-up reads: the fetched table is shown, and the last cache file that loads stays.
    TEST_F(Bombs, ASnapshotStoredAsMoreTextThanStartUpReadsKeepsTheLastFileThatLoads)
    {
        freeze_clock();
        market::Cache last;
        last.version = 1;
        last.fetchedAt = now() - 1'000;
        for (std::size_t index = 0; index < kQuotes; ++index)
            last.quotes.push_back({ .id = "old" + std::to_string(index) });
        market::save_cache(cache_folder(), "pve", last);

        auto head = R"({"mode":"pve","fetchedAt":)" + std::to_string(now()) + R"(,"quotes":[)";
        auto name_size = (market::kMaxFileBytes - (64u << 10) - head.size()) / kQuotes - 64;
        std::string body = head;
        body.reserve(market::kMaxFileBytes);
        for (std::size_t index = 0; index < kQuotes; ++index) {
            body += (index > 0 ? R"(,{"id":")" : R"({"id":")") + items()[index].id + R"(","name":")";
            body.append(name_size, 'x');
            body += "\"}";
        }
        body += "]}";
        ASSERT_LE(body.size(), market::kMaxFileBytes);
        server().set(Service::snapshot, Behaviour { .body = body, .gzip = true, .etag = "" });
        server().set(Service::site, Behaviour { .status = 404 });

        auto market = open();
        market.fetch("pve");
        auto snapshot = market.snapshot("pve", false);
        ASSERT_TRUE(snapshot);
        ASSERT_EQ(snapshot->quotes.size(), kQuotes);
        EXPECT_EQ(snapshot->quotes[0].name.size(), name_size);
        auto loaded = market::load_cache(cache_folder(), "pve", now());
        ASSERT_TRUE(loaded) << "start-up would find no table";
        EXPECT_TRUE(*loaded == last);
    }

    TEST_F(Bombs, SiteListsOfTinyOrDeepRecordsStillRefineTheTable)
    {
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
            support::PeakMemory window;
            market.fetch("pve");
            EXPECT_LE(window.peak(), kPeakBound) << why;
            EXPECT_LE(window.held(), kHeldBound) << why;
            std::printf("%s: peak %zu KiB\n", why, window.peak() / 1024);
            auto cache = stored(market, "pve");
            // A list that reads is a done refresh, whatever it held.
            EXPECT_EQ(cache.legacyFailures, 0u) << why;
            EXPECT_GE(cache.legacyRetry, before + 900) << why;
            ASSERT_GE(cache.quotes.size(), market::kMinQuotes) << why;
            if (std::string_view(why) != "empty records") {
                auto found = std::find_if(cache.quotes.begin(), cache.quotes.end(),
                    [&](const market::Quote& quote) { return quote.id == items()[0].id; });
                ASSERT_NE(found, cache.quotes.end()) << why;
                EXPECT_EQ(found->change24, 1.5) << why;
            }
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    // The request asks for 10,000 records: a record after the 10,000th is not laid over the table.
    TEST_F(Bombs, TheSiteListIsTakenUpToItsTenThousandthRecord)
    {
        const auto& item = items()[0];
        auto record = R"({"bsgId":")" + item.id + R"(","avgWeekPrice":12345})";
        for (std::size_t before : { market::kMaxSiteEntries - 1, market::kMaxSiteEntries }) {
            auto body = "[" + test_support::repeated("{}", before) + "," + record + "]";
            server().set(Service::site, Behaviour { .body = body, .gzip = true });
            auto market = open();
            auto cache = fetch(market, "pve");
            EXPECT_EQ(cache.legacyFailures, 0u) << before;
            auto found = std::find_if(cache.quotes.begin(), cache.quotes.end(),
                [&](const market::Quote& quote) { return quote.id == item.id; });
            ASSERT_NE(found, cache.quotes.end()) << before;
            if (before < market::kMaxSiteEntries)
                EXPECT_EQ(found->averageWeek, 12345.0) << "the 10,000th record is laid over";
            else
                EXPECT_NE(found->averageWeek, 12345.0) << "the 10,001st record is dropped";
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    TEST_F(Bombs, FeedsOfTinyItemsAreNotAdopted)
    {
        server().set(Service::snapshot, Behaviour { .status = 503 });
        std::string items_text;
        items_text.reserve(market::kMaxFileBytes);
        items_text = R"({"data":{"items":{)";
        for (std::size_t index = 0; items_text.size() < market::kMaxFileBytes - 64; ++index)
            items_text += "\"a" + std::to_string(index) + "\":{},";
        items_text.pop_back();
        items_text += "}}}";
        // 1,000 items, the last with `types` item types: the types are the document's elements.
        auto typed = [&](std::size_t types) {
            std::string text = R"({"data":{"items":{)";
            for (std::size_t index = 0; index < kQuotes; ++index)
                text += (index > 0 ? ",\"" : "\"") + items()[index].id + "\":{}";
            text.pop_back();
            return text + R"("types":[)" + test_support::repeated(R"("")", types) + "]}}}}";
        };
        struct Row {
            const char* why;
            std::string body;
            bool adopted;
        };
        const Row rows[] = {
            { "many items", items_text, false },
            { "one item of many types", bomb(R"({"data":{"items":{"a":{"types":[)", R"("",)", "]}}}}"),
                false },
            { "300,000 types in all", typed(market::kMaxElements), true },
            { "300,001 types in all", typed(market::kMaxElements + 1), false },
        };
        for (const auto& row : rows) {
            server().set(Service::feed, Behaviour { .body = row.body, .gzip = true });
            auto market = open();
            auto before = now();
            support::PeakMemory window;
            market.fetch("pve");
            EXPECT_LE(window.peak(), kPeakBound) << row.why;
            EXPECT_LE(window.held(), kHeldBound) << row.why;
            std::printf("%s: peak %zu KiB\n", row.why, window.peak() / 1024);
            auto cache = stored(market, "pve");
            EXPECT_GE(cache.directRetry, before + 900) << row.why;
            if (row.adopted) {
                EXPECT_EQ(cache.quotes.size(), kQuotes) << row.why;
                EXPECT_EQ(cache.failures, 0u) << row.why;
            } else {
                EXPECT_TRUE(cache.quotes.empty()) << row.why;
                EXPECT_EQ(cache.failures, 1u) << row.why;
            }
            std::filesystem::remove(cache_folder() / "pve.json");
        }
    }

    TEST_F(Bombs, ADamagedCacheFileOfTinyQuotesOrOffersIsSkippedAtStartUp)
    {
        std::filesystem::create_directories(cache_folder());
        auto head = R"({"version":1,"fetchedAt":)" + std::to_string(now()) + R"(,"quotes":[)";
        struct Row {
            const char* why;
            std::string text;
            bool loaded;
        };
        const Row rows[] = {
            { "tiny quotes", bomb(head, R"({"id":"a"},)", "]}"), false },
            { "300,000 elements in all", head + quote_list(kOffersWithin) + "]}", true },
            { "300,001 elements in all", head + quote_list(kOffersWithin + 1) + "]}", false },
        };
        hold_tasks = true;
        for (const auto& row : rows) {
            test_support::write_file(cache_folder() / "regular.json", row.text);
            support::PeakMemory window;
            auto market = open();
            auto snapshot = market.snapshot("regular", false);
            EXPECT_LE(window.peak(), kPeakBound) << row.why;
            std::printf("%s: peak %zu KiB\n", row.why, window.peak() / 1024);
            ASSERT_TRUE(snapshot) << row.why;
            EXPECT_EQ(snapshot->quotes.size(), row.loaded ? kQuotes : 0u) << row.why;
            EXPECT_EQ(snapshot->fetchedAt != 0, row.loaded) << row.why;
            // A refused file stays where it is.
            EXPECT_TRUE(std::filesystem::exists(cache_folder() / "regular.json")) << row.why;
            held.clear();
        }
    }

    // The snapshot command writes the table the market holds instead of a copy of it: a table of
    // 30,000 offers costs the answer its text alone, and the text is the snapshot's own.
    TEST_F(Bombs, ASnapshotSharesTheTableItAnswersWith)
    {
        std::filesystem::create_directories(cache_folder());
        test_support::write_file(cache_folder() / "regular.json",
            R"({"version":1,"fetchedAt":)" + std::to_string(now()) + R"(,"quotes":[)"
                + quote_list(kOffersWithin / 10) + "]}");
        hold_tasks = true;
        auto market = open();
        std::shared_ptr<const market::QuoteTable> shown;
        support::PeakMemory window;
        auto fields = market.snapshot("regular", false, shown);
        EXPECT_LE(window.peak(), support::MiB);
        ASSERT_TRUE(fields && shown);
        EXPECT_TRUE(fields->quotes.empty());
        EXPECT_EQ(shown->size(), kQuotes);
        std::string text;
        base::json::Writer writer(text);
        market::write_with_quotes(writer, *fields, *shown, [] {});
        EXPECT_EQ(text, base::json::to_text(market.snapshot("regular", false).value()));
        held.clear();
    }
}
}
