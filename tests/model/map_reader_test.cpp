#include "model/map_pack.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using model::MapPack;

Result<MapPack> read(std::string_view text) { return base::json::from_text<MapPack>(text); }

const std::string kMinimal
    = R"({"schemaVersion":1,"id":"m","name":"M","attribution":"a","bounds":[0,0,1,1]})";

TEST(MapReader, AbsentKeysTakeTheirDefaultsAndUnknownMapKeysAreSkipped)
{
    auto map = read(R"({"schemaVersion":1,"id":"m","name":"M","attribution":"a","bounds":[0,0,1,1],)"
                    R"("sourceRevision":"304044f830b9112aa0bcee5bad759014fcd215c9","image":null})");
    ASSERT_TRUE(map) << map.error();
    EXPECT_FALSE(map->demo);
    EXPECT_TRUE(map->levels.empty() && map->pois.empty() && map->floors.empty() && map->features.empty());
    EXPECT_FALSE(map->image);
    EXPECT_FALSE(map->artwork);
    EXPECT_EQ(model::write_map_document(*map),
        R"({"levels":[],"schemaVersion":1,"demo":false,"id":"m","name":"M","attribution":"a",)"
        R"("bounds":[0.0,0.0,1.0,1.0],"features":[],"pois":[],"floors":[],"image":null,"artwork":null})");
    auto absent = read(kMinimal);
    ASSERT_TRUE(absent);
    EXPECT_EQ(model::write_map_document(*absent), model::write_map_document(*map));
}

TEST(MapReader, RecordsAlsoReadFromArraysInDeclaredOrder)
{
    auto map = read(
        R"([[],1,false,"m","M","a",[0,0,1,1],[["road",[[0,0],[1,1]],null]],[],[["G","Ground",null,2]],)"
        R"(null,["/maps/M.svg",[0,0,10,10],[1,0,0,1,0,0],90,null,"G"]])");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->features.at(0).kind, "road");
    EXPECT_EQ(map->floors.at(0).maxY, 2.0);
    ASSERT_TRUE(map->artwork);
    EXPECT_EQ(map->artwork->bearing, 90.0);
    EXPECT_FALSE(map->artwork->baseLayer);
}

struct ErrorCase {
    const char* name;
    std::string text;
    std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class MapReaderErrors : public testing::TestWithParam<ErrorCase> { };

TEST_P(MapReaderErrors, NameTheProblemAndItsPlace)
{
    auto map = read(GetParam().text);
    ASSERT_FALSE(map) << GetParam().text;
    EXPECT_EQ(map.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Table, MapReaderErrors,
    testing::Values(ErrorCase { "whole_record_of_wrong_type", R"("customs")",
                        R"(invalid type: string "customs", expected struct MapPack at line 1 column 9)" },
        ErrorCase { "missing_required_key", R"({"schemaVersion":1,"id":"m","name":"M","attribution":"a"})",
            "missing field `bounds` at line 1 column 57" },
        ErrorCase { "key_given_twice", R"({"schemaVersion":1,"schemaVersion":1})",
            "duplicate field `schemaVersion` at line 1 column 35" },
        ErrorCase { "bounds_of_three_numbers",
            R"({"schemaVersion":1,"id":"m","name":"M","attribution":"a","bounds":[0,0,1]})",
            "invalid length 3, expected an array of length 4 at line 1 column 73" },
        ErrorCase { "bounds_of_five_numbers",
            R"({"schemaVersion":1,"id":"m","name":"M","attribution":"a","bounds":[0,0,1,1,2]})",
            "trailing characters at line 1 column 76" },
        ErrorCase { "bounds_not_an_array",
            R"({"schemaVersion":1,"id":"m","name":"M","attribution":"a","bounds":{}})",
            "invalid type: map, expected an array of length 4 at line 1 column 67" },
        ErrorCase { "schema_version_fraction", R"({"schemaVersion":1.5})",
            "invalid type: floating point `1.5`, expected u32 at line 1 column 20" },
        ErrorCase { "schema_version_negative", R"({"schemaVersion":-1})",
            "invalid value: integer `-1`, expected u32 at line 1 column 19" },
        ErrorCase { "schema_version_over_u32", R"({"schemaVersion":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 27" },
        ErrorCase { "level_order_over_i32",
            R"({"levels":[{"id":"l","name":"L","order":2147483648,"extents":[]}]})",
            "invalid value: integer `2147483648`, expected i32 at line 1 column 50" },
        ErrorCase { "null_for_a_required_number", R"({"pois":[{"id":"p","name":"P","x":null}]})",
            "invalid type: null, expected f64 at line 1 column 38" },
        ErrorCase { "floor_of_wrong_type", R"({"floors":[7]})",
            "invalid type: integer `7`, expected struct Floor at line 1 column 12" },
        ErrorCase { "poi_is_no_array_record", R"({"pois":[["p","P",1,2]]})",
            "invalid type: sequence, expected struct Poi at line 1 column 10" },
        ErrorCase { "level_of_wrong_type", R"({"levels":[true]})",
            "invalid type: boolean `true`, expected struct NavigationLevel at line 1 column 15" },
        ErrorCase { "extent_of_wrong_type", R"({"levels":[{"extents":["x"]}]})",
            R"(invalid type: string "x", expected struct NavigationExtent at line 1 column 26)" },
        ErrorCase { "feature_of_wrong_type", R"({"features":[1.5]})",
            "invalid type: floating point `1.5`, expected struct Feature at line 1 column 16" },
        ErrorCase { "artwork_of_wrong_type", R"({"artwork":"x"})",
            R"(invalid type: string "x", expected struct Artwork at line 1 column 14)" },
        ErrorCase { "image_of_wrong_type", R"({"image":[]})",
            "invalid length 0, expected struct MapImage with 2 elements at line 1 column 11" },
        ErrorCase { "trailing_text", kMinimal + " x", "trailing characters at line 1 column 78" }),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(PoiRecord, KeepsOtherKeysAndWritesThemFirstInByteOrder)
{
    auto poi = base::json::from_text<model::Poi>(
        R"({"zeta":[1,{"b":2,"a":1}],"id":"p","outline":[[1,2]],"name":"Gate","x":1,"z":2.5,"kind":"exit",)"
        R"("Alpha":null,"outline":"last wins","_x":true})");
    ASSERT_TRUE(poi) << poi.error();
    EXPECT_EQ(base::json::to_text(*poi),
        R"({"Alpha":null,"_x":true,"outline":"last wins","zeta":[1,{"a":1,"b":2}],"id":"p","name":"Gate",)"
        R"("x":1.0,"z":2.5,"y":null,"minY":null,"maxY":null,"source":null,"aliases":[],"kind":"exit",)"
        R"("faction":null,"condition":null,"floor":null})");
}

TEST(PoiRecord, WithoutOtherKeysWritesOnlyItsOwn)
{
    auto poi = base::json::from_text<model::Poi>(
        R"({"id":"p","name":"Gate","x":-0.5,"z":1e300,"y":3,"aliases":["Gate A"],"kind":"transit","faction":"pmc"})");
    ASSERT_TRUE(poi) << poi.error();
    EXPECT_EQ(base::json::to_text(*poi),
        R"({"id":"p","name":"Gate","x":-0.5,"z":1e300,"y":3.0,"minY":null,"maxY":null,"source":null,)"
        R"("aliases":["Gate A"],"kind":"transit","faction":"pmc","condition":null,"floor":null})");
}

TEST(MapWriter, NonFiniteNumbersAreWrittenAsNull)
{
    auto map = read(kMinimal);
    ASSERT_TRUE(map);
    map->bounds[0] = std::nan("");
    EXPECT_NE(model::write_map_document(*map).find(R"("bounds":[null,0.0,1.0,1.0])"), std::string::npos);
}

TEST(MapSummaries, IdNameAndFloorsOfEveryMapInOrder)
{
    auto a = read(kMinimal);
    ASSERT_TRUE(a);
    a->floors = { { "G", "Ground", std::nullopt, std::nullopt }, { "U", "", 1.0, 2.5 } };
    MapPack b = *a;
    b.id = "demo";
    b.name = "Demo";
    b.demo = true;
    b.floors.clear();
    std::vector<MapPack> maps = { *a, b };
    std::string out;
    base::json::Writer w(out);
    w.begin_object();
    MapPack::write_summaries(w, maps);
    w.end_object();
    EXPECT_EQ(out,
        R"({"maps":[{"id":"m","name":"M","floors":[{"id":"G","name":"Ground","minY":null,"maxY":null},)"
        R"({"id":"U","name":"","minY":1.0,"maxY":2.5}]},{"id":"demo","name":"Demo","floors":[]}]})");
}

}
