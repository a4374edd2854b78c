// The heap three full tables take as the market keeps them, and a snapshot of each beside them.

#include "fixture.h"
#include "random_quotes.h"

#include "market/cache.h"
#include "market/internal.h"
#include "market/snapshot_text.h"
#include "support/peak_memory.h"

#include <algorithm>
#include <cstdio>

namespace market_test {
namespace {

    // A full table as the services send it: 15,000 quotes of two buy and five sell offers.
    std::vector<market::Quote> full_table()
    {
        static const char* traders[] = { "Prapor", "Therapist", "Skier", "Peacekeeper", "Mechanic" };
        std::vector<market::Quote> quotes(market::kMaxQuotes);
        for (std::size_t index = 0; index < quotes.size(); ++index) {
            auto& quote = quotes[index];
            char id[25];
            std::snprintf(id, sizeof id, "%024zx", index);
            quote.id = id;
            quote.name = "Item number " + std::to_string(index) + " of the market";
            quote.price = static_cast<double>(100 + index * 37 % 900'000);
            quote.average = 1'000.0;
            quote.averageWeek = 1'100.0;
            quote.change24 = 1.5;
            quote.change7 = -2.0;
            quote.change48 = 0.5;
            quote.slots = 1 + index % 8;
            quote.fleaLevel = 15;
            quote.updated = "2026-12-17T10:00:00Z";
            quote.fee = 120.0;
            for (int offer = 0; offer < 7; ++offer) {
                market::Offer made { traders[(index + offer) % 5], static_cast<double>(100 + index % 9'000),
                    static_cast<double>(100 + index % 9'000), "RUB",
                    static_cast<std::uint64_t>(1 + offer % 4) };
                (offer < 2 ? quote.buy : quote.sell).push_back(made);
            }
        }
        return quotes;
    }

    class TableMemory : public MarketTest { };

    TEST_F(TableMemory, ThreeFullTablesAndASnapshotOfEachStayWithinABoundOfTheHeap)
    {
        hold_tasks = true;
        std::filesystem::create_directories(cache_folder());
        market::save_cache(cache_folder(), "regular", cache_of(now(), full_table()));
        for (const char* mode : { "pve", "pvp-season" })
            std::filesystem::copy_file(
                cache_folder() / "regular.json", cache_folder() / (std::string(mode) + ".json"));

        support::PeakMemory window;
        auto market = open();
        auto held = window.held();
        auto loading = window.peak();
        // The three tables as the market keeps them: some 20 MiB (a list of quotes takes three times
        // as much); reading one file takes its text and one table more.
        EXPECT_LE(held, 24 * support::MiB);
        EXPECT_LE(loading, 40 * support::MiB);

        std::size_t longest = 0;
        for (const auto& mode : market::kModes) {
            market::Table shown;
            auto fields = market.snapshot(mode, false, shown);
            ASSERT_TRUE(fields && shown);
            EXPECT_EQ(shown->size(), market::kMaxQuotes);
            auto text = market::snapshot_text(*fields, *shown);
            longest = std::max(longest, text.size());
        }
        ASSERT_GT(longest, 8 * support::MiB);
        // A snapshot holds its text, little more, beside the tables.
        EXPECT_LE(window.peak(), std::max(loading, held + longest + longest / 4 + support::MiB));
    }

    TEST_F(TableMemory, TablesPastWhatAllModesMayHoldTogetherAreLeftOnDisk)
    {
        // Three files within the per-file limits whose tables take some 20 MiB each: long names.
        std::vector<market::Quote> quotes(10'000);
        for (std::size_t index = 0; index < quotes.size(); ++index) {
            char id[25];
            std::snprintf(id, sizeof id, "%024zx", index);
            quotes[index].id = id;
            quotes[index].name = std::string(2'000, static_cast<char>('a' + index % 26));
        }
        std::filesystem::create_directories(cache_folder());
        market::save_cache(cache_folder(), "regular", cache_of(now(), std::move(quotes)));
        ASSERT_LE(std::filesystem::file_size(cache_folder() / "regular.json"), market::kMaxFileBytes);
        for (const char* mode : { "pve", "pvp-season" })
            std::filesystem::copy_file(
                cache_folder() / "regular.json", cache_folder() / (std::string(mode) + ".json"));

        hold_tasks = true;
        support::PeakMemory window;
        auto market = open();
        EXPECT_LE(window.held(), market::kMaxHeldBytes);
        // Read in the order regular, pve, pvp-season: the last no longer fits beside the others.
        EXPECT_EQ(market.scanner_quotes("regular", { "000000000000000000000001" }).quotes.size(), 1u);
        EXPECT_EQ(market.scanner_quotes("pve", { "000000000000000000000001" }).quotes.size(), 1u);
        EXPECT_TRUE(market.scanner_quotes("pvp-season", { "000000000000000000000001" }).quotes.empty());
        EXPECT_TRUE(std::filesystem::exists(cache_folder() / "pvp-season.json"));
    }
}
}
