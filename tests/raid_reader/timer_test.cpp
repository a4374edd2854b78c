#include "raid_reader/timer.h"
#include "raid_screen/raid_screen.h"

#include <gtest/gtest.h>

namespace {

constexpr raid_screen::Colour kLight { 226, 226, 222 };

struct Band {
    raid_screen::Canvas canvas;
    std::optional<std::uint32_t> read(std::uint32_t x0 = 0) const
    {
        return raid_reader::read_timer(canvas.bgra, canvas.width, x0, canvas.height);
    }
};

// The timer's text on a dark band, as the panel shows it, `pixels` high type.
Band band(const std::string& text, unsigned pixels, raid_screen::Colour ink = kLight, unsigned blur = 0)
{
    Band out;
    raid_screen::Font font(raid_screen::font_file("DejaVuSansCondensed-Bold.ttf"), pixels);
    EXPECT_TRUE(font);
    int spacing = std::max(1, static_cast<int>(pixels) / 10);
    out.canvas.width = static_cast<std::uint32_t>(font.width(text, spacing)) + 40;
    out.canvas.height = pixels * 2 + 10;
    out.canvas.bgra.assign(std::size_t(out.canvas.width) * out.canvas.height * 4, 0);
    for (std::size_t i = 0; i < out.canvas.bgra.size(); i += 4) {
        out.canvas.bgra[i] = 24;
        out.canvas.bgra[i + 1] = 26;
        out.canvas.bgra[i + 2] = 22;
        out.canvas.bgra[i + 3] = 255;
    }
    font.draw(out.canvas, 12, static_cast<int>(pixels) + 6, text, ink, spacing);
    for (unsigned i = 0; i < blur; ++i) {
        auto source = out.canvas.bgra;
        int w = static_cast<int>(out.canvas.width), h = static_cast<int>(out.canvas.height);
        for (int y = 1; y + 1 < h; ++y)
            for (int x = 1; x + 1 < w; ++x)
                for (int k = 0; k < 3; ++k) {
                    int sum = 0;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx)
                            sum += source[(std::size_t(y + dy) * w + x + dx) * 4 + k];
                    out.canvas.bgra[(std::size_t(y) * w + x) * 4 + k] = static_cast<std::uint8_t>(sum / 9);
                }
    }
    return out;
}

void paint(Band& b, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height)
{
    for (std::uint32_t r = y; r < y + height; ++r)
        for (std::uint32_t c = x; c < x + width; ++c)
            for (int k = 0; k < 3; ++k)
                b.canvas.bgra[(std::size_t(r) * b.canvas.width + c) * 4 + k] = 240;
}

TEST(RaidTimer, ReadsEveryDigitAtEverySizeThePanelUses)
{
    const std::pair<std::string, std::uint32_t> values[] = {
        { "0:19:14", 1154 },
        { "2:59:59", 10799 },
        { "1:23:45", 5025 },
        { "0:00:07", 7 },
        { "0:48:36", 2916 },
        { "1:06:28", 3988 },
        { "2:10:30", 7830 },
    };
    // From the panel of a 756-row screen (14 px) through 1080 rows (20 px) to 2160 rows and beyond.
    for (unsigned pixels : { 14U, 18U, 20U, 24U, 27U, 30U, 36U, 40U, 54U })
        for (const auto& [text, seconds] : values)
            EXPECT_EQ(band(text, pixels).read(), seconds) << text << " at " << pixels << " px";
}

TEST(RaidTimer, ReadsRedAndSoftenedDigits)
{
    EXPECT_EQ(band("0:04:59", 20, { 200, 40, 36 }).read(), 299U) << "a red timer near the end of the raid";
    EXPECT_EQ(band("0:19:14", 27, kLight, 1).read(), 1154U) << "blurred once";
}

TEST(RaidTimer, ImpossibleOrIncompleteTimesGiveNoValue)
{
    const char* texts[] = { "3:00:00", "0:60:00", "0:19:60", "19:14", "0:19:14:1", "0:19", "01914" };
    for (const char* text : texts)
        EXPECT_EQ(band(text, 20).read(), std::nullopt) << text;
}

TEST(RaidTimer, OneDoubtfulGlyphSpoilsTheWholeRead)
{
    Band b = band("0:19:14", 20);
    ASSERT_EQ(b.read(), 1154U);
    // A solid block where the last digit stands is far from every template.
    Band blocked = band("0:19:1", 20);
    std::uint32_t x = blocked.canvas.width - 24;
    paint(blocked, x, 8, 11, 15);
    EXPECT_EQ(blocked.read(), std::nullopt);
}

TEST(RaidTimer, InkAtTheEdgesOfTheAreaIsIgnored)
{
    Band b = band("0:19:14", 20);
    ASSERT_EQ(b.read(), 1154U);
    Band top = b;
    paint(top, 0, 0, top.canvas.width, 5);
    EXPECT_EQ(top.read(), 1154U) << "the first five rows";
    Band bottom = b;
    paint(bottom, 0, bottom.canvas.height - 3, bottom.canvas.width, 3);
    EXPECT_EQ(bottom.read(), 1154U) << "the last three rows";
    Band right = b;
    paint(right, right.canvas.width - 8, 0, 8, right.canvas.height);
    EXPECT_EQ(right.read(), 1154U) << "the last eight columns";
    Band left = b;
    paint(left, 0, 0, 3, left.canvas.height);
    EXPECT_EQ(left.read(), 1154U) << "the first three columns from x0";
}

TEST(RaidTimer, NoRowsOrNoColumnsGiveNoValue)
{
    Band b = band("0:19:14", 20);
    EXPECT_EQ(raid_reader::read_timer(b.canvas.bgra, b.canvas.width, 0, 0), std::nullopt);
    EXPECT_EQ(b.read(b.canvas.width), std::nullopt);
    EXPECT_EQ(b.read(b.canvas.width + 5), std::nullopt);
}

TEST(RaidTimer, TemplateDocumentsMustHoldTenFullTemplates)
{
    std::string one = "[0";
    for (int i = 0; i < 383; ++i)
        one += ",0";
    one += "]";
    std::string ten = "[" + one;
    for (int i = 0; i < 9; ++i)
        ten += "," + one;
    EXPECT_TRUE(raid_reader::parse_digit_templates(ten + "]"));
    EXPECT_FALSE(raid_reader::parse_digit_templates("[" + one + "]")) << "one template";
    std::string bad = ten;
    bad.replace(bad.find("[0,") + 1, 1, "256");
    EXPECT_FALSE(raid_reader::parse_digit_templates(bad + "]")) << "a grey level above 255";
    EXPECT_FALSE(raid_reader::parse_digit_templates("{}"));
    // The built-in table parses (the reader aborts otherwise).
    EXPECT_EQ(raid_reader::digit_templates().size(), 10U);
}

}
