#include "loot_visual/loot_visual.h"

#include "base/embedded.h"
#include "base/gzip.h"
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TB_DECLARE_EMBEDDED(loot_icon_signatures_json_gz);

namespace {

using loot_visual::Box;
using Table = std::map<std::string, std::vector<std::uint8_t>>;

Table parse(std::string_view text)
{
    return loot_visual::parse_signature_table(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// What the general reader makes of a text, an empty table when it refuses it.
Table general(std::string_view text) { return base::json::from_text<Table>(text).value_or(Table {}); }

struct Picture {
    std::uint64_t width, height;
    std::vector<std::uint8_t> bgra;
    loot_visual::ImageView view() const { return { bgra, width, height }; }
    void set(std::uint64_t x, std::uint64_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b)
    {
        auto* p = bgra.data() + (y * width + x) * 4;
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
};

Picture dark(std::uint64_t width, std::uint64_t height)
{
    Picture picture { width, height, std::vector<std::uint8_t>(width * height * 4, 0) };
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x)
            picture.set(x, y, 20, 20, 20);
    return picture;
}

// A reference whose left half of the compared band is bright red and right half dark.
std::vector<std::uint8_t> half_red()
{
    std::vector<std::uint8_t> reference(loot_visual::kReferenceBytes, 20);
    for (std::size_t row = 0; row < 16; ++row)
        for (std::size_t column = 0; column < 8; ++column) {
            std::size_t at = (row * 16 + column) * 3;
            reference[at] = 200, reference[at + 1] = 40, reference[at + 2] = 40;
        }
    return reference;
}

loot_visual::IconSignature signature_of(const std::vector<std::uint8_t>& reference)
{
    return loot_visual::reference_grid(reference, false);
}

TEST(IconSignature, GridsCoverSmallAndOutOfImageBoxes)
{
    Picture picture = dark(40, 40);
    EXPECT_TRUE(loot_visual::icon_signature(picture.view(), { 0, 0, 2, 2 }))
        << "smaller than 16 px still fills the grid";
    EXPECT_FALSE(loot_visual::icon_signature(picture.view(), { 0, 0, 41, 10 }));
    EXPECT_FALSE(loot_visual::icon_signature(picture.view(), { 5, 5, 5, 10 }));
    EXPECT_EQ(loot_visual::box_signatures(picture.view(), { 0, 0, 30, 30 }).size(), 2U) << "inset of 1 px";
    EXPECT_EQ(loot_visual::box_signatures(picture.view(), { 0, 0, 2, 2 }).size(), 1U);
}

TEST(IconSignature, DistanceTable)
{
    const auto reference = half_red();
    const auto same = signature_of(reference);
    EXPECT_NEAR(loot_visual::signature_distance(same, reference, false), 0.0, 1e-12);

    // The stack-count corner (rows 8-11, columns 11-14) never counts.
    auto with_count = same;
    for (std::size_t row = 8; row <= 11; ++row)
        for (std::size_t column = 11; column <= 14; ++column)
            with_count[row * 16 + column] = { 255, 255, 255 };
    EXPECT_NEAR(loot_visual::signature_distance(with_count, reference, false), 0.0, 1e-12);

    // An icon turned by 90 degrees matches in the rotated comparison as the unturned one does.
    auto turned = same;
    for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t c = 0; c < 16; ++c)
            turned[r * 16 + c] = same[(15 - c) * 16 + r];
    EXPECT_NEAR(loot_visual::signature_distance(turned, reference, true), 0.0, 1e-12);
    EXPECT_GT(loot_visual::signature_distance(turned, reference, false), 0.1);

    // Twice as bright: the gain stops at 1.8 and the rest shows in the distance, yet it stays small.
    auto bright = same;
    for (auto& cell : bright)
        cell = { cell.red * 2, cell.green * 2, cell.blue * 2 };
    double brighter = loot_visual::signature_distance(bright, reference, false);
    EXPECT_GT(brighter, 0.0);
    EXPECT_LT(brighter, 0.1);
}

TEST(IconSignature, DetailTrimmedMeanAndFeatures)
{
    loot_visual::IconSignature flat {};
    flat.fill({ 30, 30, 30 });
    EXPECT_FALSE(loot_visual::has_detail(flat));
    EXPECT_TRUE(loot_visual::has_detail(signature_of(half_red())));
    EXPECT_DOUBLE_EQ(loot_visual::trimmed_mean({ 100, 1, 2, 3, 4 }), 3.0);
    EXPECT_DOUBLE_EQ(loot_visual::trimmed_mean({}), 0.0);
    auto grid = signature_of(half_red());
    std::vector<std::size_t> cells { 4 * 16 + 3, 4 * 16 + 4 };
    auto features = loot_visual::color_features(grid, cells);
    EXPECT_NEAR(features.chroma_red, 200.0 / 280.0, 1e-9);
    EXPECT_GT(features.contrast, 0.0);
}

TEST(IconSignature, BestMatchDeclinesWithoutUsableReferences)
{
    Picture picture = dark(64, 64);
    for (std::uint64_t y = 0; y < 64; ++y)
        for (std::uint64_t x = 0; x < 32; ++x)
            picture.set(x, y, 200, 40, 40);
    std::map<std::string, std::vector<std::uint8_t>> table { { "red", half_red() },
        { "blue", std::vector<std::uint8_t>(loot_visual::kReferenceBytes, 90) },
        { "cut", std::vector<std::uint8_t>(100, 1) } };
    const Box box { 0, 0, 64, 64 };
    EXPECT_EQ(loot_visual::best_match(picture.view(), box, std::vector<std::string> { "red", "blue" }, table),
        "red");
    EXPECT_EQ(
        loot_visual::best_match(picture.view(), box, std::vector<std::string> { "red" }, table), std::nullopt)
        << "one candidate decides nothing";
    EXPECT_EQ(loot_visual::best_match(picture.view(), box, std::vector<std::string> { "red", "cut" }, table),
        std::nullopt)
        << "a damaged reference makes the match decline";
    EXPECT_EQ(
        loot_visual::best_match(picture.view(), box, std::vector<std::string> { "red", "missing" }, table),
        std::nullopt);
    EXPECT_EQ(
        loot_visual::best_match(dark(64, 64).view(), box, std::vector<std::string> { "red", "blue" }, table),
        std::nullopt)
        << "a box without detail";
}

TEST(IconSignature, TableLoadsAndDamagedTablesAreEmpty)
{
    const auto& table = loot_visual::signature_table();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(table.contains("customdogtags12345678910"));
    EXPECT_EQ(table.at("5449016a4bdc2d6f028b456f").size(), loot_visual::kReferenceBytes)
        << "square: one reference";
    EXPECT_EQ(table.at("57e26fc7245977162a14b800").size(), 2 * loot_visual::kReferenceBytes) << "2 x 1: two";
    const std::string bad[] = { R"({"a":[256]})", R"({"a":[1]} x)", R"([1])" };
    for (const auto& text : bad)
        EXPECT_TRUE(loot_visual::parse_signature_table(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                        .empty())
            << text;
}

// The quick scanner of the compact form must give exactly what the general reader gives, on the
// texts it reads itself and on those it hands over.
TEST(IconSignature, TableReadsAsTheGeneralReaderDoes)
{
    const std::string_view texts[] = {
        R"({"a":[1,2,3],"b":[0,10,255]})",
        R"({ "a" : [ 1 , 2 ] , "b":[3] } )",
        "{\"a\":[1,2]}\n\t\r ",
        "\n{\"a\":[1]}",
        R"({"a":[1]} x)",
        R"({"a":[1]}})",
        R"({"a":[1]},)",
        R"({"a\u0062":[1],"a\"b":[2],"a\\":[3]})",
        R"({"a":[1],"a":[2,3]})",
        R"({"b":[1],"a":[2],"b":[3]})",
        R"({"z":[1],"m":[2],"a":[3]})",
        R"({"a":[255]})",
        R"({"a":[256]})",
        R"({"a":[2555]})",
        R"({"a":[-1]})",
        R"({"a":[-0]})",
        R"({"a":[1.0]})",
        R"({"a":[1e2]})",
        R"({"a":[1E2]})",
        R"({"a":[01]})",
        R"({"a":[00]})",
        R"({"a":[0,0]})",
        R"({"a":[]})",
        R"({"a":[],"b":[7]})",
        R"({})",
        R"({ })",
        "",
        "{",
        R"({"a")",
        R"({"a":)",
        R"({"a":[1,2)",
        R"({"a":[1,2])",
        R"({"a":[1,2],)",
        R"({"a":[1,]})",
        R"({"a":[,1]})",
        R"({"a":[1,,2]})",
        R"({"a":[1],})",
        R"({"a":1})",
        R"({"a":"x"})",
        R"({"a":null})",
        R"({"a":{}})",
        R"({"a":[[1]]})",
        R"({"a":[true]})",
        R"({a:[1]})",
        R"({"a"=[1]})",
        R"([1])",
        "{\"\":[1]}",
        "{\"a\tb\":[1]}",
        "{\"\xc3\xa9\":[1]}",
        "{\"\xff\":[1]}",
        std::string_view("{\"a\":[1]}\0", 10),
    };
    for (auto text : texts)
        EXPECT_EQ(parse(text), general(text)) << text;
    EXPECT_EQ(parse(R"({"a":[1],"a":[2,3]})").at("a"), (std::vector<std::uint8_t> { 2, 3 }))
        << "the later value of a repeated key";
}

TEST(IconSignature, BuiltInTableReadsAsTheGeneralReaderDoes)
{
    auto inflated = base::inflate_gzip(
        base::embedded_bytes(loot_icon_signatures_json_gz, loot_icon_signatures_json_gz_size));
    ASSERT_TRUE(inflated);
    std::string_view text(reinterpret_cast<const char*>(inflated->data()), inflated->size());
    auto table = parse(text);
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(table == general(text));
}

}
