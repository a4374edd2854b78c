#include "engine/fixtures.h"
#include "engine/map_catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using engine_test::built_in;
using engine_test::expect_golden;
using model::MapPack;

std::string catalogue_text(const std::vector<MapPack>& maps)
{
    std::string text = "[";
    for (const auto& map : maps) {
        if (text.size() > 1)
            text += ',';
        text += model::write_map_document(map);
    }
    return text + "]";
}

struct Row {
    const char* id;
    std::size_t floors, levels, exits, transits, labels;
};

const Row kContent[] = {
    { "streets-of-tarkov", 6, 6, 19, 3, 46 },
    { "ground-zero", 4, 4, 6, 1, 13 },
    { "customs", 4, 5, 27, 4, 24 },
    { "factory", 4, 4, 10, 3, 27 },
    { "icebreaker", 16, 16, 1, 0, 14 },
    { "interchange", 3, 3, 10, 2, 77 },
    { "the-lab", 3, 3, 7, 1, 31 },
    { "the-labyrinth", 1, 0, 2, 0, 3 },
    { "lighthouse", 1, 0, 13, 4, 22 },
    { "reserve", 2, 6, 11, 3, 27 },
    { "shoreline", 4, 4, 19, 4, 20 },
    { "terminal", 1, 0, 1, 0, 8 },
    { "woods", 1, 0, 20, 4, 16 },
};

TEST(BuiltInMapCatalog, LoadsAndHoldsTheContentTable)
{
    const auto& maps = built_in();
    ASSERT_EQ(maps.size(), std::size(kContent));
    std::size_t exits = 0, transits = 0, labels = 0;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const auto& map = maps[i];
        const auto& row = kContent[i];
        std::size_t e = 0, t = 0, l = 0;
        for (const auto& poi : map.pois) {
            e += poi.kind == "exit";
            t += poi.kind == "transit";
            l += poi.kind == "label";
        }
        EXPECT_EQ(map.id, row.id);
        EXPECT_EQ(map.floors.size(), row.floors) << row.id;
        EXPECT_EQ(map.levels.size(), row.levels) << row.id;
        EXPECT_EQ(std::tuple(e, t, l), std::tuple(row.exits, row.transits, row.labels)) << row.id;
        EXPECT_EQ(map.schemaVersion, 1u);
        EXPECT_FALSE(map.demo);
        EXPECT_TRUE(map.artwork && !map.image && map.features.empty()) << row.id;
        EXPECT_EQ(map.artwork->baseLayer, map.artwork->defaultFloor) << row.id;
        exits += e;
        transits += t;
        labels += l;
    }
    EXPECT_EQ(exits, 146u);
    EXPECT_EQ(transits, 29u);
    EXPECT_EQ(labels, 328u);
}

TEST(BuiltInMapCatalog, TheLabTransformAndBounds)
{
    const auto& lab = built_in().at(6);
    ASSERT_EQ(lab.id, "the-lab");
    EXPECT_EQ(lab.bounds, (std::array<double, 4> { -288.69, -477, -80, -193 }));
    EXPECT_EQ(lab.artwork->viewBox, (std::array<double, 4> { 0, 0, 720, 586 }));
    EXPECT_EQ(lab.artwork->worldToImage,
        (model::Affine {
            0, 2.8309178743961354, 2.535211267605634, 0, 1209.2957746478874, 812.4734299516908 }));
    EXPECT_EQ(lab.artwork->bearing, 270.0);
}

// Each map written back is its line of the built-in text without the skipped source revision.
TEST(BuiltInMapCatalog, WritingReproducesTheBuiltInText)
{
    std::istringstream lines { std::string(engine::built_in_map_catalogue()) };
    std::string line;
    std::getline(lines, line);
    ASSERT_EQ(line, "[");
    for (const auto& map : built_in()) {
        ASSERT_TRUE(std::getline(lines, line));
        if (line.ends_with(','))
            line.pop_back();
        auto revision = line.rfind(R"(,"sourceRevision":")");
        ASSERT_NE(revision, std::string::npos);
        EXPECT_EQ(model::write_map_document(map), line.substr(0, revision) + "}") << map.id;
    }
}

TEST(BuiltInMapCatalog, GoldenMapDocumentAndSummaries)
{
    const auto& maps = built_in();
    ASSERT_EQ(maps.at(6).id, "the-lab");
    expect_golden("the-lab.json", model::write_map_document(maps.at(6)));
    std::string out;
    base::json::Writer w(out);
    w.begin_object();
    MapPack::write_summaries(w, maps);
    w.end_object();
    expect_golden("summaries.json", out);
}

TEST(BuiltInMapCatalog, LookupTakesTheFirstExactMatch)
{
    auto maps = built_in();
    maps[9].id = "customs";
    maps[2].demo = true;
    EXPECT_EQ(model::find_map(maps, "customs"), &maps[2]);
    EXPECT_EQ(model::find_map(maps, "Customs"), nullptr);
    EXPECT_EQ(model::find_map(maps, ""), nullptr);
}

struct Broken {
    const char* check;
    std::function<void(MapPack&)> change;
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.check; }

const Broken kBroken[] = {
    { "schema_version", [](MapPack& m) { m.schemaVersion = 2; } },
    { "id", [](MapPack& m) { m.id = "the_lab"; } },
    { "name_and_attribution", [](MapPack& m) { m.attribution.clear(); } },
    { "bounds", [](MapPack& m) { m.bounds[2] = m.bounds[0]; } },
    { "list_sizes", [](MapPack& m) { m.floors.resize(31, m.floors[0]); } },
    { "floors", [](MapPack& m) { m.floors[1].id = m.floors[0].id; } },
    { "levels", [](MapPack& m) { m.levels[0].order = 33; } },
    { "features",
        [](MapPack& m) {
            m.features.push_back({ "railway", { { { 0, 0 } }, { { 1, 1 } } }, std::nullopt });
        } },
    { "points_of_interest", [](MapPack& m) { m.pois[1].id = m.pois[0].id; } },
    { "artwork", [](MapPack& m) { m.artwork->path = "/maps/../Labs.svg"; } },
    { "image",
        [](MapPack& m) {
            m.image = model::MapImage { "data:image/png;base64,AAAA", { 1, 0, 0, 1, 0, 0 } };
        } },
};

class BrokenBuiltInMap : public testing::TestWithParam<Broken> { };

// One broken map anywhere stops the whole load; the message names neither map nor check.
TEST_P(BrokenBuiltInMap, StopsTheLoad)
{
    auto maps = built_in();
    ASSERT_EQ(maps.size(), 13u);
    GetParam().change(maps[6]);
    ASSERT_FALSE(maps[6].validate());
    auto loaded = engine::load_map_catalog(catalogue_text(maps));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Invalid bundled map");
}

INSTANTIATE_TEST_SUITE_P(OnePerCheck, BrokenBuiltInMap, testing::ValuesIn(kBroken),
    [](const testing::TestParamInfo<Broken>& info) { return std::string(info.param.check); });

TEST(MapCatalogLoad, UnreadableTextCarriesTheReadersError)
{
    auto loaded = engine::load_map_catalog(R"([{"schemaVersion":1,"id":"m"}])");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Bundled map catalog must be valid: missing field `name` at line 1 column 29");
    auto object = engine::load_map_catalog("{}");
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error(),
        "Bundled map catalog must be valid: invalid type: map, expected a sequence at line 1 column 1");
}

TEST(MapCatalogLoad, EmptyCatalogueAndDemoMapsPass)
{
    auto empty = engine::load_map_catalog("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto maps = built_in();
    maps[0].demo = true;
    auto loaded = engine::load_map_catalog(catalogue_text(maps));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->at(0).demo);
}

TEST(MapCatalogParse, KeepsTextOrderWithoutChecking)
{
    auto maps = engine::parse_map_catalog(
        R"([{"schemaVersion":7,"id":"b","name":"B","attribution":"","bounds":[0,0,0,0]},)"
        R"({"schemaVersion":1,"id":"a","name":"A","attribution":"x","bounds":[0,0,1,1]}])");
    ASSERT_TRUE(maps) << maps.error();
    ASSERT_EQ(maps->size(), 2u);
    EXPECT_EQ(maps->at(0).id, "b");
    EXPECT_EQ(maps->at(1).id, "a");
}

}
