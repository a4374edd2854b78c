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

TEST(RenderedText, AMarkAloneInTheCountStripIsNoCountAndACountWithAMarkOnItsDigitsIs)
{
    auto ocr = loot_recognition::process_recognizer();
    ASSERT_TRUE(ocr) << ocr.error();
    const std::uint32_t height = 1080;
    const double s = loot_screen::cell_size(height) / 64.0;
    // Marks alone in the strip, each of which the text model reads as "0", "9", "19" or "49" with
    // the confidence of printed digits somewhere on this grid.
    const loot_screen::MarkShape shapes[] = { { 8.5, 9, 7, 1 }, { 8.5, 11, 7, 1 }, { 7, 9, 6, 1 },
        { 8.5, 11, 7, 4 }, { 12, 11, 7.5, 4 }, { 8.5, 7, 6, 1 }, { 10, 11, 7.5, 1 }, { 12, 9, 7.5, 4 } };
    auto screen = grid_screen(height, loot_screen::kGameFont);
    std::uint32_t at = 0;
    for (const auto& shape : shapes)
        for (auto colour : { loot_screen::MarkColour::Amber, loot_screen::MarkColour::White }) {
            loot_screen::GridItem item { "5449016a4bdc2d6f028b456f", "RUB", at % 7, at / 7, 1, 1, colour };
            item.mark_shape = shape;
            screen.items.push_back(item);
            ++at;
        }
    const std::size_t marked = screen.items.size();
    // Printed counts on unmarked stacks, with the mark finder's false mark on their last digit (a
    // lone digit under such a mark is all ink the mark accounts for, and is taken for the mark).
    for (const char* count : { "60", "30", "50/60", "120" })
        screen.items.push_back({ "54527a984bdc2d4e668b4567", "M855", at % 7, at / 7, 1, 1,
            loot_screen::MarkColour::None, std::string(count) }),
            ++at;
    auto canvas = loot_screen::render(screen);
    const loot_recognition::Image image { canvas.bgra, canvas.width, canvas.height };
    raid_screen::Font digits(raid_screen::font_file(screen.font), unsigned(std::lround(13 * s)));
    for (std::size_t i = 0; i < screen.items.size(); ++i) {
        const auto& item = screen.items[i];
        const auto box = box_of(screen, item);
        loot_recognition::Mark mark;
        if (i < marked) {
            mark = { std::uint64_t(double(box.right) - item.mark_shape.right * s),
                std::uint64_t(double(box.bottom) - item.mark_shape.bottom * s),
                std::uint64_t(item.mark_shape.size * s), 1.0 };
        } else {
            const std::string last = item.count->substr(item.count->size() - 1);
            const double right = double(box.right) - std::lround(4 * s);
            mark = { std::uint64_t(right - digits.width(last) / 2.0),
                std::uint64_t(double(box.bottom) - std::lround(4 * s) - digits.cap_height() / 2.0),
                std::uint64_t(std::lround(3 * s)), 0.7 };
        }
        for (bool stacks : { true, false }) {
            const bool expected = i >= marked;
            const std::string what
                = (i < marked ? "a mark alone, shape " + std::to_string(i / 2) : "the count " + *item.count)
                + (stacks ? " on a stack" : " on an item that does not stack");
            EXPECT_EQ(loot_recognition::shows_stack_count(*ocr, image, box, s, mark, stacks), expected)
                << what;
            // A mark smaller than the screen's marks is not taken for one: the digits read count,
            // whatever the item.
            if (i < marked)
                continue;
            EXPECT_TRUE(loot_recognition::shows_stack_count(*ocr, image, box, s, std::nullopt, stacks))
                << what;
        }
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
