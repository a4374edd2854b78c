// The analysis runs the 8-bit recogniser; the float one it is derived from is the reference. Every
// loot fixture at each resolution is analysed with each, in one of the fonts (each font has its
// resolutions, and every font is drawn): the 8-bit analysis must report every item the float one
// reports, with its count, and nothing that is not drawn (the models may read a label's text apart
// from what identifies it, as a leading space).

#include "gpu_ocr/gpu_ocr.h"
#include "loot_recognition/pipeline.h"
#include "loot_screen/loot_screen.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

namespace {

using ItemCounts = std::map<std::string, std::uint32_t>;

ItemCounts items_counted(const loot_recognition::LootAnalysis& analysis)
{
    ItemCounts counts;
    for (const auto& item : analysis.items)
        counts[item.item] += item.count;
    return counts;
}

std::string items_listed(const ItemCounts& counts)
{
    std::string out;
    for (const auto& [id, count] : counts)
        out += " " + (id.empty() ? std::string("(unidentified)") : id) + " x" + std::to_string(count);
    return out;
}

struct ModelFixtureSet {
    std::uint32_t width, height;
    std::string_view font;
    // The fixtures whose index leaves `part` when divided by `parts`: a resolution's screens in
    // several tests, each short.
    std::size_t part = 0, parts = 1;
};

void PrintTo(const ModelFixtureSet& resolution, std::ostream* out)
{
    *out << resolution.width << "x" << resolution.height << " in " << resolution.font << ", part "
         << resolution.part + 1 << " of " << resolution.parts;
}

class LootAnalysisModels : public testing::TestWithParam<ModelFixtureSet> { };

TEST_P(LootAnalysisModels, TheEightBitModelFindsEveryItemTheFloatModelFindsOnEveryFixture)
{
    const auto [width, height, font, part, parts] = GetParam();
    auto shipped = loot_recognition::process_recognizer();
    ASSERT_TRUE(shipped) << shipped.error();
    auto session = gpu_ocr::session(gpu_ocr::Precision::Float);
    ASSERT_TRUE(session) << session.error();
    auto reference_session = std::make_shared<gpu_ocr::OcrSession>(std::move(*session));
    const loot_recognition::Recognizer reference = [reference_session](const loot_recognition::Image& image,
                                                       const gpu_ocr::Crop& crop, float minimum) {
        auto text
            = gpu_ocr::recognize(*reference_session, image.pixels, std::uint32_t(image.width), crop, minimum);
        return text ? *text : std::string();
    };
    test_support::TempFolder folder;
    std::size_t screens = 0, drawn_items = 0, float_items = 0, shipped_items = 0;
    const auto fixtures = loot_screen::fixtures(width, height, font);
    for (std::size_t index = part; index < fixtures.size(); index += parts) {
        const auto& fixture = fixtures[index];
        SCOPED_TRACE(fixture.name + " at " + std::to_string(width) + "x" + std::to_string(height) + " in "
            + std::string(font));
        auto path = folder.path() / "screen.png";
        ASSERT_TRUE(raid_screen::write_png(path, loot_screen::render(fixture.screen)));
        auto screenshot = loot_recognition::decode_screenshot(path);
        ASSERT_TRUE(screenshot) << screenshot.error();
        auto fast = loot_recognition::analyze_pixels(*screenshot, *shipped, [] { return true; });
        auto plain = loot_recognition::analyze_pixels(*screenshot, reference, [] { return true; });
        ++screens;
        ASSERT_EQ(fast.has_value(), plain.has_value())
            << (fast ? "float: " + plain.error() : "8-bit: " + fast.error());
        if (!plain) {
            EXPECT_EQ(fast.error(), plain.error());
            continue;
        }
        EXPECT_EQ(fast->cropRight, plain->cropRight);
        ItemCounts drawn;
        for (const auto& item : fixture.items)
            drawn[item.id] += item.count;
        const ItemCounts by_float = items_counted(*plain), by_shipped = items_counted(*fast);
        for (const auto& [id, count] : by_float) {
            auto found = by_shipped.find(id);
            EXPECT_GE(found == by_shipped.end() ? 0 : found->second, std::min(count, drawn[id]))
                << id << "; 8-bit:" << items_listed(by_shipped) << "; float:" << items_listed(by_float);
        }
        for (const auto& [id, count] : by_shipped) {
            auto found = drawn.find(id);
            EXPECT_LE(count, found == drawn.end() ? 0 : found->second)
                << "not drawn: " << id << "; 8-bit:" << items_listed(by_shipped);
        }
        for (const auto& [id, count] : drawn) {
            drawn_items += count;
            float_items += std::min(count, by_float.contains(id) ? by_float.at(id) : 0);
            shipped_items += std::min(count, by_shipped.contains(id) ? by_shipped.at(id) : 0);
        }
    }
    std::cout << screens << " screens, " << drawn_items << " items drawn: the float model's analysis finds "
              << float_items << ", the 8-bit model's " << shipped_items << "\n";
    EXPECT_GT(screens, 0U);
}

// Each font at one of the resolutions, which keeps the tests' time within bounds.
INSTANTIATE_TEST_SUITE_P(Resolutions, LootAnalysisModels,
    testing::Values(ModelFixtureSet { 1280, 720, loot_screen::kFonts[0] },
        ModelFixtureSet { 1920, 1080, loot_screen::kFonts[1], 0, 2 },
        ModelFixtureSet { 1920, 1080, loot_screen::kFonts[1], 1, 2 },
        ModelFixtureSet { 2560, 1440, loot_screen::kFonts[2], 0, 2 },
        ModelFixtureSet { 2560, 1440, loot_screen::kFonts[2], 1, 2 }),
    [](const auto& info) {
        return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "_"
            + std::to_string(info.param.part + 1);
    });

}
