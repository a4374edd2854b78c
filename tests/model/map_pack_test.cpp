#include "model/map_pack.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using model::MapPack;

// A map that passes every check; each case below breaks or stretches one thing.
MapPack valid_map()
{
    MapPack map;
    map.schemaVersion = 1;
    map.id = "test-map";
    map.name = "Test Map";
    map.attribution = "made for the test";
    map.bounds = { -100, -100, 100, 100 };
    map.floors = { { "Ground", "Ground level", -5.0, 5.0 }, { "Upper", "Upper", 5.0, 10.0 } };
    model::NavigationLevel level { "Ground", "Ground level", 0, "Ground", {} };
    level.extents.push_back({ { -5, 5 }, { { { { 0, 0 } }, { { 10, 10 } } } } });
    map.levels = { level };
    map.features = { { "road", { { { 0, 0 } }, { { 1, 1 } } }, std::nullopt } };
    model::Poi exit;
    exit.id = "test-map-000000000001";
    exit.name = "Gate";
    exit.kind = "exit";
    exit.floor = "Ground";
    model::Poi label = exit;
    label.id = "label-test-map-0";
    label.kind = "label";
    map.pois = { exit, label };
    map.artwork = model::Artwork { "/maps/Test.svg", { 0, 0, 100, 100 }, { 1, 0, 0, 1, 0, 0 }, 180, "Ground",
        "Ground" };
    return map;
}

// Standard base64 of a PNG header announcing `width` × `height`.
std::string png_data_url(std::uint32_t width, std::uint32_t height)
{
    std::vector<unsigned char> bytes = { 137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R' };
    for (std::uint32_t v : { width, height }) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<unsigned char>(v >> shift));
    }
    bytes.insert(bytes.end(), { 8, 6, 0, 0, 0 });
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:image/png;base64,";
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = bytes[i] << 16;
        if (i + 1 < bytes.size())
            group |= bytes[i + 1] << 8;
        if (i + 2 < bytes.size())
            group |= bytes[i + 2];
        out += digits[group >> 18 & 63];
        out += digits[group >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[group >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return out;
}

model::MapImage image(std::string url, model::Affine transform = { 2, 0, 0, 2, 0, 0 })
{
    return { std::move(url), transform };
}

// Fills the map's points up to `count` with distinct, valid labels.
void add_labels(MapPack& map, std::size_t count)
{
    model::Poi label = map.pois.back();
    while (map.pois.size() < count) {
        label.id = "label-" + std::to_string(map.pois.size());
        map.pois.push_back(label);
    }
}

struct Case {
    const char* name;
    std::function<void(MapPack&)> change;
    bool passes;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const double kNaN = std::nan("");

const Case kCases[] = {
    { "unchanged", [](MapPack&) {}, true },
    // schema version
    { "schema_version_2", [](MapPack& m) { m.schemaVersion = 2; }, false },
    // id
    { "id_empty", [](MapPack& m) { m.id = ""; }, false },
    { "id_underscore", [](MapPack& m) { m.id = "test_map"; }, false },
    { "id_space", [](MapPack& m) { m.id = "test map"; }, false },
    { "id_non_ascii_letter", [](MapPack& m) { m.id = "t\xc3\xa9st"; }, false },
    { "id_capitals_digits_hyphens", [](MapPack& m) { m.id = "AB-12-cd"; }, true },
    { "id_80_bytes", [](MapPack& m) { m.id = std::string(80, 'a'); }, true },
    { "id_81_bytes", [](MapPack& m) { m.id = std::string(81, 'a'); }, false },
    // name and attribution
    { "name_empty", [](MapPack& m) { m.name = ""; }, false },
    { "name_100_bytes", [](MapPack& m) { m.name = std::string(100, 'n'); }, true },
    { "name_101_bytes", [](MapPack& m) { m.name = std::string(101, 'n'); }, false },
    { "attribution_empty", [](MapPack& m) { m.attribution = ""; }, false },
    { "attribution_1000_bytes", [](MapPack& m) { m.attribution = std::string(1000, 'a'); }, true },
    { "attribution_1001_bytes", [](MapPack& m) { m.attribution = std::string(1001, 'a'); }, false },
    // bounds
    { "bounds_min_x_not_below_max_x",
        [](MapPack& m) {
            m.bounds = { 0, 0, 0, 10 };
        },
        false },
    { "bounds_min_z_not_below_max_z",
        [](MapPack& m) {
            m.bounds = { 0, 10, 10, 10 };
        },
        false },
    { "bounds_of_a_million", [](MapPack& m) { m.bounds[2] = 1'000'000; }, false },
    { "bounds_just_below_a_million", [](MapPack& m) { m.bounds[2] = 999'999.9; }, true },
    { "bounds_nan", [](MapPack& m) { m.bounds[0] = kNaN; }, false },
    // list sizes
    { "floors_30",
        [](MapPack& m) {
            for (int i = 2; i < 30; ++i)
                m.floors.push_back({ "f" + std::to_string(i), "", {}, {} });
        },
        true },
    { "floors_31",
        [](MapPack& m) {
            for (int i = 2; i < 31; ++i)
                m.floors.push_back({ "f" + std::to_string(i), "", {}, {} });
        },
        false },
    { "pois_5000", [](MapPack& m) { add_labels(m, 5000); }, true },
    { "pois_5001", [](MapPack& m) { add_labels(m, 5001); }, false },
    { "features_20001", [](MapPack& m) { m.features.resize(20001, m.features[0]); }, false },
    // floors
    { "floor_id_empty", [](MapPack& m) { m.floors[1].id = ""; }, false },
    { "floor_name_empty", [](MapPack& m) { m.floors[1].name = ""; }, true },
    { "floor_name_81_bytes", [](MapPack& m) { m.floors[1].name = std::string(81, 'f'); }, false },
    { "floor_id_twice", [](MapPack& m) { m.floors[1].id = "Ground"; }, false },
    // levels
    { "levels_32", [](MapPack& m) { m.levels.resize(32, m.levels[0]); }, true },
    { "levels_33", [](MapPack& m) { m.levels.resize(33, m.levels[0]); }, false },
    { "two_levels_same_id", [](MapPack& m) { m.levels.push_back(m.levels[0]); }, true },
    { "level_id_empty", [](MapPack& m) { m.levels[0].id = ""; }, false },
    { "level_order_32", [](MapPack& m) { m.levels[0].order = 32; }, true },
    { "level_order_minus_32", [](MapPack& m) { m.levels[0].order = -32; }, true },
    { "level_order_33", [](MapPack& m) { m.levels[0].order = 33; }, false },
    { "level_order_minus_33", [](MapPack& m) { m.levels[0].order = -33; }, false },
    { "level_extents_128", [](MapPack& m) { m.levels[0].extents.resize(128, m.levels[0].extents[0]); },
        true },
    { "level_extents_129", [](MapPack& m) { m.levels[0].extents.resize(129, m.levels[0].extents[0]); },
        false },
    { "level_floor_unknown", [](MapPack& m) { m.levels[0].floor = "Roof"; }, false },
    { "level_floor_null", [](MapPack& m) { m.levels[0].floor.reset(); }, true },
    { "level_floor_on_map_without_floors",
        [](MapPack& m) {
            m.floors.clear();
            m.features.clear();
            for (auto& p : m.pois)
                p.floor.reset();
        },
        false },
    { "extent_height_not_rising",
        [](MapPack& m) {
            m.levels[0].extents[0].height = { 5, 5 };
        },
        false },
    { "extent_height_infinite",
        [](MapPack& m) {
            m.levels[0].extents[0].height = { -INFINITY, 5 };
        },
        false },
    { "extent_rectangles_129",
        [](MapPack& m) {
            auto& b = m.levels[0].extents[0].bounds;
            b.resize(129, b[0]);
        },
        false },
    { "extent_corner_of_a_million", [](MapPack& m) { m.levels[0].extents[0].bounds[0][1][0] = 1'000'000; },
        true },
    { "extent_corner_over_a_million",
        [](MapPack& m) { m.levels[0].extents[0].bounds[0][1][0] = 1'000'000.5; }, false },
    // features
    { "feature_kind_railway", [](MapPack& m) { m.features[0].kind = "railway"; }, false },
    { "feature_one_point", [](MapPack& m) { m.features[0].points.resize(1); }, false },
    { "feature_20000_points",
        [](MapPack& m) {
            m.features[0].points.resize(20000, { { 1, 1 } });
        },
        true },
    { "feature_20001_points",
        [](MapPack& m) {
            m.features[0].points.resize(20001, { { 1, 1 } });
        },
        false },
    { "feature_coordinate_of_a_million", [](MapPack& m) { m.features[0].points[1][0] = 1'000'000; }, false },
    { "feature_floor_unknown", [](MapPack& m) { m.features[0].floor = "Roof"; }, false },
    // points of interest
    { "poi_id_empty", [](MapPack& m) { m.pois[1].id = ""; }, false },
    { "poi_id_twice", [](MapPack& m) { m.pois[1].id = m.pois[0].id; }, false },
    { "poi_name_empty", [](MapPack& m) { m.pois[0].name = ""; }, false },
    { "poi_name_101_bytes", [](MapPack& m) { m.pois[0].name = std::string(101, 'p'); }, false },
    { "poi_x_of_a_million", [](MapPack& m) { m.pois[0].x = 1'000'000; }, true },
    { "poi_z_over_a_million", [](MapPack& m) { m.pois[0].z = -1'000'001; }, false },
    { "poi_x_nan", [](MapPack& m) { m.pois[0].x = kNaN; }, false },
    { "poi_kind_capitalised", [](MapPack& m) { m.pois[0].kind = "Exit"; }, false },
    { "poi_kind_transit", [](MapPack& m) { m.pois[0].kind = "transit"; }, true },
    { "poi_floor_unknown", [](MapPack& m) { m.pois[0].floor = "Roof"; }, false },
    { "poi_condition_500_bytes", [](MapPack& m) { m.pois[0].condition = std::string(500, 'c'); }, true },
    { "poi_condition_501_bytes", [](MapPack& m) { m.pois[0].condition = std::string(501, 'c'); }, false },
    // artwork
    { "artwork_absent", [](MapPack& m) { m.artwork.reset(); }, true },
    { "artwork_path_with_dots", [](MapPack& m) { m.artwork->path = "/maps/../secret.svg"; }, false },
    { "artwork_path_capital_ending", [](MapPack& m) { m.artwork->path = "/maps/Test.SVG"; }, false },
    { "artwork_path_without_leading_slash", [](MapPack& m) { m.artwork->path = "maps/Test.svg"; }, false },
    { "artwork_path_elsewhere", [](MapPack& m) { m.artwork->path = "/tiles/Test.svg"; }, false },
    { "artwork_determinant_zero",
        [](MapPack& m) {
            m.artwork->worldToImage = { 1, 0, 0, 0, 5, 5 };
        },
        false },
    { "artwork_determinant_minus_one",
        [](MapPack& m) {
            m.artwork->worldToImage = { 0, 1, 1, 0, 0, 0 };
        },
        true },
    { "artwork_determinant_5e-11",
        [](MapPack& m) {
            m.artwork->worldToImage = { 5e-11, 0, 0, 1, 0, 0 };
        },
        true },
    { "artwork_transform_infinite", [](MapPack& m) { m.artwork->worldToImage[4] = INFINITY; }, false },
    // image
    { "image_8000_by_5000", [](MapPack& m) { m.image = image(png_data_url(8000, 5000)); }, true },
    { "image_8000_by_5001", [](MapPack& m) { m.image = image(png_data_url(8000, 5001)); }, false },
    { "image_zero_width", [](MapPack& m) { m.image = image(png_data_url(0, 5)); }, false },
    { "image_announces_jpeg",
        [](MapPack& m) {
            auto url = png_data_url(10, 10);
            m.image = image("data:image/jpeg;base64," + url.substr(22));
        },
        false },
    { "image_base64_in_lines",
        [](MapPack& m) {
            auto url = png_data_url(10, 10);
            m.image = image(url.insert(30, "\n"));
        },
        false },
    { "image_base64_stray_character",
        [](MapPack& m) {
            auto url = png_data_url(10, 10);
            url[25] = '*';
            m.image = image(url);
        },
        false },
    { "image_too_short", [](MapPack& m) { m.image = image("data:image/png;base64,iVBORw0KGgo="); }, false },
    { "image_not_png", [](MapPack& m) { m.image = image("data:image/png;base64," + std::string(40, 'A')); },
        false },
    { "image_transform_of_1e8",
        [](MapPack& m) {
            m.image = image(png_data_url(10, 10), { 2, 0, 0, 2, 100'000'000, 0 });
        },
        false },
    { "image_determinant_5e-11",
        [](MapPack& m) {
            m.image = image(png_data_url(10, 10), { 5e-11, 0, 0, 1, 0, 0 });
        },
        false },
};

class MapChecks : public testing::TestWithParam<Case> { };

TEST_P(MapChecks, PassOrRefuseWithTheMapErrorKey)
{
    MapPack map = valid_map();
    GetParam().change(map);
    auto result = map.validate();
    if (GetParam().passes) {
        EXPECT_TRUE(result.has_value()) << result.error();
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "error.map");
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachCheck, MapChecks, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case>& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

TEST(MapChecks, DemoMapPasses)
{
    MapPack map = valid_map();
    map.demo = true;
    EXPECT_TRUE(map.validate().has_value());
}

}
