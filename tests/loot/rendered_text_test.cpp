// Item labels and stack counts drawn by the fixture renderer in each of its fonts, read through the
// real OCR: the label and count tables.

#include "loot_recognition/analysis.h"
#include "loot_recognition/catalogue.h"
#include "loot_recognition/labels.h"
#include "loot_recognition/pipeline.h"
#include "loot_screen/loot_screen.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr std::uint32_t kHeights[] = { 720, 1080, 1440, 2160 };

loot_screen::Screen grid_screen(std::uint32_t height, std::string_view font)
{
    loot_screen::Screen screen;
    screen.width = height * 16 / 9;
    screen.height = height;
    screen.font = std::string(font);
    return screen;
}

loot_recognition::Box box_of(const loot_screen::Screen& screen, const loot_screen::GridItem& item)
{
    const auto [x0, y0, x1, y1] = loot_screen::grid_lines(screen, item);
    return { std::uint64_t(x0), std::uint64_t(y0), std::uint64_t(x1), std::uint64_t(y1) };
}

TEST(RenderedText, StackCountsReadExactlyInEveryFont)
{
    auto ocr = loot_recognition::process_recognizer();
    ASSERT_TRUE(ocr) << ocr.error();
    // Lone digits among them: a mark's ring can pass for a "0" or a "9", a printed digit must not.
    const std::vector<std::string> counts { "1", "3", "5", "7", "9", "27", "30", "45", "60", "64", "120",
        "999" };
    for (auto font : loot_screen::kFonts)
        for (std::uint32_t height : kHeights) {
            auto screen = grid_screen(height, font);
            for (std::uint32_t i = 0; i < counts.size(); ++i)
                screen.items.push_back({ "54527a984bdc2d4e668b4567", "M855", i % 8, i / 8 * 2, 1, 1,
                    loot_screen::MarkColour::Amber, counts[i] });
            auto canvas = loot_screen::render(screen);
            const loot_recognition::Image image { canvas.bgra, canvas.width, canvas.height };
            const double s = loot_screen::cell_size(height) / 64.0;
            for (const auto& item : screen.items)
                EXPECT_EQ(loot_recognition::read_stack_count(*ocr, image, box_of(screen, item), s, 99'999),
                    std::stoul(*item.count))
                    << *item.count << " at " << height << " lines in " << font;
        }
}

TEST(RenderedText, LabelsReadAsPrintedInEveryFont)
{
    auto ocr = loot_recognition::process_recognizer();
    ASSERT_TRUE(ocr) << ocr.error();
    struct Label {
        const char* id;
        const char* text;
    };
    const Label labels[] = { { "5449016a4bdc2d6f028b456f", "RUB" }, { "56dfef82d2720bbd668b4567", "BP" },
        { "5448c12b4bdc2d02308b456f", "PM" }, { "5448be9a4bdc2dfd2f8b456a", "RGD-5" },
        { "54527a984bdc2d4e668b4567", "M855" }, { "57e26ea924597715ca604a09", "A-2607" },
        { "56e33680d2720be2748b4576", "T-Bag" }, { "5447a9cd4bdc2dbd208b4567", "M4A1" } };
    for (auto font : loot_screen::kFonts)
        for (std::uint32_t height : kHeights) {
            auto screen = grid_screen(height, font);
            std::uint32_t i = 0;
            for (const auto& label : labels) {
                screen.items.push_back({ label.id, label.text, i % 8, i / 8 * 2, 1, 1,
                    loot_screen::MarkColour::Amber, std::nullopt });
                ++i;
            }
            auto canvas = loot_screen::render(screen);
            const loot_recognition::Image image { canvas.bgra, canvas.width, canvas.height };
            const double c = loot_screen::cell_size(height);
            const std::uint64_t g = std::max<std::uint64_t>(std::uint64_t(std::lround(c / 4.0)), 12);
            loot_recognition::LabelCache cache;
            for (const auto& item : screen.items) {
                const auto box = box_of(screen, item);
                const auto& readings = loot_recognition::read_label(cache, *ocr, image,
                    { std::uint32_t(box.left), std::uint32_t(box.top), std::uint32_t(box.right - box.left),
                        std::uint32_t(g) });
                const std::string want = loot_recognition::normalize_label(item.label);
                unsigned agreeing = 0;
                for (const auto& reading : readings)
                    agreeing += loot_recognition::normalize_label(reading) == want ? 1 : 0;
                // The analysis needs two agreeing readings; from 1080 lines on every one agrees.
                EXPECT_GE(agreeing, height < 1080 ? 2U : 3U)
                    << item.label << " at " << height << " lines in " << font << ": " << readings[0] << " | "
                    << readings[1] << " | " << readings[2];
            }
        }
}

}
