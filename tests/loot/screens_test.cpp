// Rendered inventory screens at each supported resolution, read through the real decoder and OCR.

#include "loot_recognition/analysis.h"
#include "loot_recognition/pipeline.h"
#include "loot_screen/loot_screen.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

namespace {

struct Resolution {
    std::uint32_t width;
    std::uint32_t height;
};

void PrintTo(const Resolution& resolution, std::ostream* out)
{
    *out << resolution.width << "x" << resolution.height;
}

// Drawn in the game's font and in two others: the reading must not depend on one font's shapes.
class RenderedScreens : public testing::TestWithParam<std::tuple<Resolution, std::string_view>> { };

std::string describe(const std::vector<loot_recognition::LootItem>& items)
{
    std::string out;
    for (const auto& item : items)
        out += "\n  " + item.item + " x" + std::to_string(item.count) + " \"" + item.text + "\" fir="
            + (item.firVerified ? "1" : "0") + " candidates=" + std::to_string(item.candidates.size());
    return out;
}

// Each fixture, written as a file and analysed, yields exactly its items but for the misses it owns
// up to.
void expect_items(const std::vector<loot_screen::Fixture>& fixtures, std::string_view font)
{
    test_support::TempFolder folder;
    for (const auto& fixture : fixtures) {
        const auto width = fixture.screen.width, height = fixture.screen.height;
        SCOPED_TRACE(fixture.name + " at " + std::to_string(width) + "x" + std::to_string(height) + " in "
            + std::string(font) + ": " + fixture.reason);
        auto path = folder.path() / (fixture.name + ".png");
        ASSERT_TRUE(raid_screen::write_png(path, loot_screen::render(fixture.screen)));
        auto result = loot_recognition::analyze_screenshot(path, [] { return true; });
        if (!fixture.error.empty()) {
            ASSERT_FALSE(result) << describe(result->items);
            EXPECT_EQ(result.error(), fixture.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_DOUBLE_EQ(result->cropRight, fixture.crop_right);
        std::map<std::string, std::uint32_t> drawn, read;
        for (const auto& item : fixture.items)
            drawn[item.id] += item.count;
        for (const auto& item : result->items) {
            read[item.item] += item.count;
            EXPECT_TRUE(item.firVerified);
            EXPECT_EQ(item.confirmed, !item.item.empty());
        }
        // Everything read must be drawn; everything drawn must be read, but for the misses the
        // fixture owns up to, which are reported.
        std::string known;
        for (const auto& [id, count] : drawn) {
            auto found = read.find(id);
            const std::uint32_t got = found == read.end() ? 0 : found->second;
            const bool excused
                = std::find(fixture.misses.begin(), fixture.misses.end(), id) != fixture.misses.end();
            if (got == count)
                continue;
            if (excused && got < count)
                known += " " + id + " (" + std::to_string(got) + " of " + std::to_string(count) + ")";
            else
                ADD_FAILURE() << id << ": read " << got << ", drawn " << count << describe(result->items);
        }
        for (const auto& [id, count] : read)
            EXPECT_TRUE(drawn.contains(id))
                << "not drawn: " << id << " x" << count << describe(result->items);
        if (!known.empty())
            std::cout << "[ weak     ] " << fixture.name << " misses" << known << "\n";
    }
}

TEST_P(RenderedScreens, EachScreenYieldsExactlyItsItems)
{
    const auto [resolution, font] = GetParam();
    expect_items(loot_screen::fixtures(resolution.width, resolution.height, font), font);
}

// A display face at the common resolution, tighter than its own spacing, noisy and saved as JPEG:
// the labels and marks of the equipment slots stay clear to the eye.
TEST(RenderedDisplayScreens, EachScreenYieldsExactlyItsItems)
{
    expect_items(loot_screen::display_fixtures(1920, 1080), loot_screen::kDisplayFont);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, RenderedScreens,
    testing::Combine(testing::Values(Resolution { 1280, 720 }, Resolution { 1920, 1080 },
                         Resolution { 2560, 1440 }, Resolution { 3840, 2160 }),
        testing::ValuesIn(loot_screen::kFonts)),
    [](const auto& info) {
        const Resolution resolution = std::get<0>(info.param);
        const std::string_view font = std::get<1>(info.param);
        std::string name = std::to_string(resolution.width) + "x" + std::to_string(resolution.height) + "_";
        for (char c : font.substr(0, font.find('-')))
            name += c;
        return name;
    });
}
