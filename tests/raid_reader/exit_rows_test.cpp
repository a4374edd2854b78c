#include "engine/map_catalog.h"
#include "raid_reader/exit_rows.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using raid_reader::MapExits;
using raid_reader::ObservedExit;

model::Poi point(std::string id, std::string name, std::string kind = "exit",
    std::optional<std::string> faction = std::nullopt, std::vector<std::string> aliases = {})
{
    model::Poi p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.kind = std::move(kind);
    p.faction = std::move(faction);
    p.aliases = std::move(aliases);
    return p;
}

TEST(ExitRows, RowTextsParseIntoNamesAfterTheKeyword)
{
    struct Case {
        const char* why;
        std::string text;
        std::optional<raid_reader::ExitRow> expected;
    };
    const Case cases[] = {
        { "number and colon are trimmed", "EXFIL 03: Railroad to Port",
            raid_reader::ExitRow { "Railroad to Port", false } },
        { "a transit row keeps its name", "TRANSIT Transit to Reserve",
            raid_reader::ExitRow { "Transit to Reserve", true } },
        { "slashed zeros read as digits", "EXIT 01 \xC3\x98\xC3\xB8 Crossroads",
            raid_reader::ExitRow { "Crossroads", false } },
        { "EXITS leaves the name S", "EXITS", raid_reader::ExitRow { "S", false } },
        { "TRANSIT anywhere wins over an earlier EXIT", "EXIT x TRANSIT Woods",
            raid_reader::ExitRow { "Woods", true } },
        { "EXFIL wins over EXIT", "EXIT EXFIL 2 Gate", raid_reader::ExitRow { "Gate", false } },
        { "keywords in any ASCII case", "exfil 07 Dorms V-Ex", raid_reader::ExitRow { "Dorms V-Ex", false } },
        { "only the leading run is trimmed", "EXFIL 1 Warehouse 17",
            raid_reader::ExitRow { "Warehouse 17", false } },
        { "a letter O before a digit is a zero", "EXFIL O1: Lighthouse",
            raid_reader::ExitRow { "Lighthouse", false } },
        { "a small o before the colon is a zero", "EXIT 1o: Gate", raid_reader::ExitRow { "Gate", false } },
        { "a name that begins with O keeps it", "EXFIL 02: Old Road",
            raid_reader::ExitRow { "Old Road", false } },
        { "an O right after the keyword but before a letter stays", "EXFIL Old Road",
            raid_reader::ExitRow { "Old Road", false } },
        { "an O before a digit inside the name stays", "EXFIL 04: Bunker O2",
            raid_reader::ExitRow { "Bunker O2", false } },
        { "nothing after the keyword", "EXFIL", raid_reader::ExitRow { "", false } },
        { "no keyword", "Raid time left", std::nullopt },
    };
    for (const auto& row : cases)
        EXPECT_EQ(raid_reader::parse_exit_row(row.text), row.expected) << row.why;
}

TEST(ExitRows, NamesNormaliseRobustly)
{
    struct Case {
        const char* why;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        { "letters lower, punctuation and spaces dropped", "Smugglers' Boat", "smugglersboat" },
        { "locker mode reads the letter O as zero", "ZB-1O13", "zb1013" },
        { "locker mode reads I and l as one", "ZB-I0l3", "zb1013" },
        { "locker mode after white space and in any case", "  zb-1o13", "zb1013" },
        { "not in locker mode without a leading ZB", "Z8-1O13", "z81o13" },
        { "slashed zeros become zero", "Warehouse \xC3\x98\xC3\xB8", "warehouse00" },
        { "other letters are dropped", "Caf\xC3\xA9 Gate", "cafgate" },
        { "a dotless i upper-cases to I for the locker test", "zb-\xC4\xB1O13", "zb013" },
    };
    for (const auto& row : cases)
        EXPECT_EQ(raid_reader::normalize(row.text), row.expected) << row.why;
}

TEST(ExitRows, SimilarityIsOneMinusTheRelativeEditDistance)
{
    EXPECT_DOUBLE_EQ(raid_reader::similarity("holeinthefense", "Hole in the Fence"), 1.0 - 1.0 / 14.0);
    EXPECT_DOUBLE_EQ(raid_reader::similarity("abc", "abcd"), 0.75);
    EXPECT_DOUBLE_EQ(raid_reader::similarity("gate", "Gate"), 1.0);
    EXPECT_TRUE(std::isnan(raid_reader::similarity("", "!!")));
}

TEST(ExitRows, MatchingFollowsExactNamesAliasesThenFuzzyScores)
{
    std::vector<model::Poi> points = {
        point("zb", "ZB-1013", "exit", "pmc", { "ZB-013" }),
        point("fence", "Hole in the Fence"),
        point("ruaf-pmc", "RUAF Roadblock", "exit", "pmc"),
        point("ruaf-scav", "RUAF Roadblock", "exit", "scav"),
        point("woods", "Transit to Woods", "transit", "pmc"),
        point("gate", "Gate"),
    };
    struct Case {
        const char* why;
        std::string name;
        bool transit;
        std::string character;
        const char* expected;
    };
    const Case cases[] = {
        { "an alias matches in locker mode", "ZB-O13", false, "pmc", "zb" },
        { "one substitution in 14 bytes is close enough", "Hole in the Fense", false, "pmc", "fence" },
        { "the other side's point is not eligible", "RUAF Roadblock", false, "pmc", "ruaf-pmc" },
        { "the scav sees only the scav point", "RUAF Roadblock", false, "scav", "ruaf-scav" },
        { "a faction-less point is eligible to everyone", "Gate", false, "scav", "gate" },
        { "a transit row matches only transits", "Transit to Woods", true, "pmc", "woods" },
        { "an exit row does not match a transit", "Transit to Woods", false, "pmc", nullptr },
        { "names shorter than two bytes never match", "G", false, "pmc", nullptr },
        { "three bytes match only exactly", "Gat", false, "pmc", nullptr },
        { "far from every name", "Something Else Entirely", false, "pmc", nullptr },
    };
    for (const auto& row : cases) {
        const model::Poi* found = raid_reader::match_exit(row.name, row.transit, points, row.character);
        if (row.expected == nullptr)
            EXPECT_EQ(found, nullptr) << row.why;
        else
            EXPECT_TRUE(found && found->id == row.expected) << row.why;
    }
}

TEST(ExitRows, NearTiesBetweenDifferentExitsMatchNothing)
{
    // "abcdefghij" against names one edit (0.9) and a little more apart.
    std::vector<model::Poi> two_exits = { point("a", "abcdefghiX"), point("b", "abcdefgXYj") };
    EXPECT_NE(raid_reader::match_exit("abcdefghij", false, two_exits, "pmc"), nullptr)
        << "0.9 against 0.8 is a clear winner";
    std::vector<model::Poi> close = { point("a", "abcdefghiXk"), point("b", "abcdefghijXY") };
    // 1 - 2/11 = 0.818 and 1 - 2/12 = 0.833: both below 0.86.
    EXPECT_EQ(raid_reader::match_exit("abcdefghij", false, close, "pmc"), nullptr);
    std::vector<model::Poi> tie = { point("a", "abcdefghijklmnopqrsX"), point("b", "abcdefghijklmnopqXYt") };
    // 0.95 against 0.90: a difference of 0.05 is a near tie between two different exits.
    EXPECT_EQ(raid_reader::match_exit("abcdefghijklmnopqrst", false, tie, "pmc"), nullptr);
    std::vector<model::Poi> same_exit = { point("a", "abcdefghijklmnopqrsX", "exit", "pmc"),
        point("b", "abcdefghijklmnopqrsX", "exit", "shared") };
    const model::Poi* found = raid_reader::match_exit("abcdefghijklmnopqrst", false, same_exit, "pmc");
    ASSERT_NE(found, nullptr) << "the same exit listed twice is no tie";
    EXPECT_EQ(found->id, "a");
}

TEST(ExitRows, RematchingKeepsTheFirstStatusOfEachPoint)
{
    raid_reader::ReaderStatus reading;
    reading.observedExits
        = { { "Gate", false, "closed" }, { "Gate", false, "listed" }, { "Nowhere", false, "listed" } };
    reading.entries = { { "stale", "listed" } };
    std::vector<model::Poi> points = { point("gate", "Gate") };
    raid_reader::rematch_exits(reading, points, "pmc");
    ASSERT_EQ(reading.entries.size(), 1U);
    EXPECT_EQ(reading.entries[0], (model::RaidExit { "gate", "closed" }));
}

class MapVote : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto maps = engine::parse_map_catalog(engine::built_in_map_catalogue());
        ASSERT_TRUE(maps);
        candidates = raid_reader::candidate_maps(*maps);
    }
    std::vector<MapExits> candidates;
};

TEST_F(MapVote, CandidatesAreTheCatalogueMapsWithTheirExitsAndTransits)
{
    ASSERT_EQ(candidates.size(), 13U);
    for (const auto& map : candidates)
        for (const auto& exit : map.exits)
            EXPECT_TRUE(exit.kind == "exit" || exit.kind == "transit") << map.id;
}

TEST_F(MapVote, OneLongExactUniqueRowDecidesAlone)
{
    // "Crossroads" names an exit of customs only, and has ten normalised bytes.
    std::vector<ObservedExit> rows = { { "Crossroads", false, "listed" } };
    auto detected = raid_reader::vote_map(rows, candidates, "woods", "pmc");
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->map_id, "customs");
    EXPECT_EQ(detected->matches, 1U);
    EXPECT_NEAR(detected->score, 1.0 + std::log(14.0 / 2.0), 1e-12) << "a row that fits one map of 13";
}

TEST_F(MapVote, DecisionsNeedEnoughEvidence)
{
    struct Case {
        const char* why;
        std::vector<ObservedExit> rows;
        std::string current;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        { "the winner is the current map", { { "Crossroads", false, "listed" } }, "customs", std::nullopt },
        { "transit rows alone never decide",
            { { "Transit to Reserve", true, "listed" }, { "Transit to Woods", true, "listed" },
                { "Transit to Factory", true, "listed" } },
            "woods", std::nullopt },
        { "several exits of one map",
            { { "Crossroads", false, "listed" }, { "Old Gas Station", false, "listed" },
                { "Dorms V-Ex", false, "closed" }, { "Trailer Park", false, "listed" } },
            "factory", std::string("customs") },
        { "misread rows still fit",
            { { "Crossroad5", false, "listed" }, { "Old Gas Statlon", false, "listed" },
                { "Dorms V-Ex", false, "closed" } },
            "factory", std::string("customs") },
        { "rows of nothing", { { "Zzzzzzzzz", false, "listed" } }, "customs", std::nullopt },
    };
    for (const auto& row : cases) {
        auto detected = raid_reader::vote_map(row.rows, candidates, row.current, "pmc");
        if (row.expected)
            EXPECT_TRUE(detected && detected->map_id == *row.expected) << row.why;
        else
            EXPECT_FALSE(detected) << row.why << ": " << (detected ? detected->map_id : "");
    }
}

TEST(MapVoteRules, EqualMatchesWithoutAUniqueRowDecideNothing)
{
    // Two maps sharing the same two exits: equal matched counts and no unique row.
    std::vector<MapExits> maps = {
        { "first", { point("1a", "North Gate"), point("1b", "South Gate") } },
        { "second", { point("2a", "North Gate"), point("2b", "South Gate") } },
    };
    std::vector<ObservedExit> rows = { { "North Gate", false, "listed" }, { "South Gate", false, "listed" } };
    EXPECT_FALSE(raid_reader::vote_map(rows, maps, "elsewhere", "pmc"));
}

TEST(MapVoteRules, EachExitOfAMapCountsOnceAndRowsRepeatNot)
{
    std::vector<MapExits> maps = {
        { "first", { point("1a", "North Gate"), point("1b", "South Gate"), point("1c", "West Gate") } },
        { "second", { point("2a", "Harbour"), point("2b", "Lighthouse") } },
    };
    // The same row twice counts once; three rows of "first" decide.
    std::vector<ObservedExit> rows = { { "North Gate", false, "listed" }, { "North Gate", false, "listed" },
        { "South Gate", false, "listed" }, { "West Gate", false, "listed" } };
    auto detected = raid_reader::vote_map(rows, maps, "second", "pmc");
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->map_id, "first");
    EXPECT_EQ(detected->matches, 3U);
    // Each row fits one of two maps: 1 + ln(3 / 2).
    EXPECT_NEAR(detected->score, 3 * (1.0 + std::log(1.5)), 1e-12);
}

TEST(MapVoteRules, TheOtherSideIsTriedWhenTheOwnFindsNothing)
{
    std::vector<MapExits> maps = {
        { "first", { point("1a", "North Gate", "exit", "scav"), point("1b", "South Gate", "exit", "scav") } },
        { "second", { point("2a", "Harbour") } },
    };
    std::vector<ObservedExit> rows = { { "North Gate", false, "listed" }, { "South Gate", false, "listed" } };
    auto detected = raid_reader::vote_map(rows, maps, "second", "pmc");
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->map_id, "first");
}

TEST(MapVoteRules, DetectedMapsSerialiseWithTheirThreeKeys)
{
    EXPECT_EQ(raid_reader::DetectedMap::serialize({ "customs", 3, 2.5 }).dump(),
        R"({"map_id":"customs","matches":3,"score":2.5})");
}

}
