#include "loot_recognition/grid.h"
#include "loot_recognition/labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

struct Picture {
    std::uint64_t width, height;
    std::vector<std::uint8_t> bgra;
    loot_recognition::Image view() const { return { bgra, width, height }; }
    void fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, std::uint8_t v)
    {
        for (std::uint64_t y = y0; y < y1; ++y)
            for (std::uint64_t x = x0; x < x1; ++x) {
                auto* p = bgra.data() + (y * width + x) * 4;
                p[0] = p[1] = p[2] = v, p[3] = 255;
            }
    }
};

Picture plain(std::uint64_t width, std::uint64_t height, std::uint8_t v = 20)
{
    Picture picture { width, height, std::vector<std::uint8_t>(width * height * 4) };
    picture.fill(0, 0, width, height, v);
    return picture;
}

// The found-in-raid mark as the game draws it, 18 x 18 cells, "#" where it is inked.
constexpr const char* kMark[18] = { "..................", "..................", "......####........",
    "....########..##..", "...###....######..", "..###......#####..", "..##.......####...",
    "..#####...#####...", "..#.###########...", "..#..######.###...", "..##...####.###...",
    "..##....#...##....", "...###.....###....", "...##########.....", ".....######.......",
    "..................", "..................", ".................." };

struct Colour {
    std::uint8_t b, g, r;
};
constexpr Colour kWhite { 230, 230, 230 };
constexpr Colour kAmber { 40, 170, 200 };

// Inks the pixel each inked cell is read from at size R around (x, y): the finder sees the
// pattern exactly.
void paint_mark(Picture& picture, std::int64_t x, std::int64_t y, std::int64_t R, Colour ink)
{
    for (int r = 0; r < 18; ++r)
        for (int j = 0; j < 18; ++j) {
            if (kMark[r][j] != '#')
                continue;
            auto px = x + loot_recognition::round_half((j - 8.5) * double(R) / 6.0);
            auto py = y + loot_recognition::round_half((r - 8.5) * double(R) / 6.0);
            auto* p = picture.bgra.data() + (std::uint64_t(py) * picture.width + std::uint64_t(px)) * 4;
            p[0] = ink.b, p[1] = ink.g, p[2] = ink.r, p[3] = 255;
        }
}

std::vector<loot_recognition::Mark> marks_in(const Picture& picture, double scale)
{
    auto classes = loot_recognition::pixel_classes(picture.view());
    auto found = loot_recognition::find_fir_marks(picture.view(), classes, scale,
        loot_recognition::Box { 0, 0, picture.width, picture.height }, [] { return true; });
    EXPECT_TRUE(found);
    return found.value_or(std::vector<loot_recognition::Mark> {});
}

TEST(LootGrid, RoundingTakesHalvesAwayFromZeroAsTheLibraryDoes)
{
    // Halves both ways, the doubles either side of a half, and values whose fraction is gone.
    const double cases[]
        = { 0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
              std::nextafter(0.5, 1.0), 7.5 * 37.0 / 6.0, -8.5 * 5.0 / 6.0, 4503599627370495.5,
              -4503599627370495.5, 4503599627370497.0, 9007199254740993.0, -9.0e15, 123456.49999999999 };
    for (double value : cases)
        EXPECT_EQ(loot_recognition::round_half(value), std::int64_t(std::round(value))) << value;
}

// The edge measurements read each pixel once per line for speed; these are their plain forms, one
// sample at a time, to hold them to.
namespace plain_form {

    int luminance4(const loot_recognition::Image& image, std::int64_t x, std::int64_t y)
    {
        if (x < 0 || y < 0 || std::uint64_t(x) >= image.width || std::uint64_t(y) >= image.height)
            return 0;
        const std::uint8_t* p = image.pixels.data() + (std::uint64_t(y) * image.width + std::uint64_t(x)) * 4;
        return p[0] + 2 * p[1] + p[2];
    }

    bool contrast(const loot_recognition::Image& image, std::int64_t x, std::int64_t y, bool horizontal)
    {
        int a = horizontal ? luminance4(image, x, std::max<std::int64_t>(y - 3, 0))
                           : luminance4(image, std::max<std::int64_t>(x - 3, 0), y);
        int b = horizontal ? luminance4(image, x, y + 3) : luminance4(image, x + 3, y);
        return std::abs(std::max(a, b) - luminance4(image, x, y)) > 32;
    }

    double edge_score(const loot_recognition::Image& image, std::uint64_t fixed, std::uint64_t start,
        std::uint64_t end, bool horizontal)
    {
        std::vector<int> values;
        std::uint64_t hits = 0;
        for (std::uint64_t at = start; at < std::min(end, horizontal ? image.width : image.height); at += 3) {
            auto x = std::int64_t(horizontal ? at : fixed), y = std::int64_t(horizontal ? fixed : at);
            values.push_back(luminance4(image, x, y));
            hits += contrast(image, x, y, horizontal) ? 1 : 0;
        }
        if (values.empty())
            return 0.0;
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return values[9 * n / 10] - values[n / 10] > 180 ? 0.0 : double(hits) / double(n < 2 ? 1 : n);
    }

    double box_score(const loot_recognition::Image& image, const loot_recognition::Box& box)
    {
        const auto [x0, y0, x1, y1] = box;
        if (!(x0 + 8 < x1 && y0 + 8 < y1 && x1 < image.width && y1 < image.height))
            return 0.0;
        const auto r = std::uint64_t(std::ceil(3.0 * double(image.height) / 1080.0));
        auto best = [&](std::uint64_t around, std::uint64_t limit, std::uint64_t from, std::uint64_t to,
                        bool horizontal) {
            double score = 0.0;
            for (std::uint64_t i = around > r ? around - r : 0; i <= std::min(around + r, limit); ++i)
                score = std::max(score, edge_score(image, i, from, to, horizontal));
            return score;
        };
        std::array<double, 4> sides {};
        if (x0 + 8 < x1 - 3) {
            sides[0] = best(y0, image.height - 3, x0 + 3, x1 - 3, true);
            sides[1] = best(y1, image.height - 3, x0 + 3, x1 - 3, true);
        }
        if (y0 + 8 < y1 - 3) {
            sides[2] = best(x0, image.width - 3, y0 + 3, y1 - 3, false);
            sides[3] = best(x1, image.width - 3, y0 + 3, y1 - 3, false);
        }
        std::sort(sides.begin(), sides.end());
        return sides[1] < 0.2 ? 0.0 : (sides[1] + sides[2] + sides[3]) / 3.0;
    }

    std::uint64_t refine_edge(const loot_recognition::Image& image, std::uint64_t start, std::uint64_t from,
        std::uint64_t to, std::uint64_t radius, bool horizontal)
    {
        if (from + 6 >= to)
            return start;
        const std::uint64_t across = horizontal ? image.height : image.width;
        std::uint64_t best_at = start;
        double best = -1.0;
        for (std::uint64_t i = start > radius ? start - radius : 0;
             i <= std::min(start + radius, across > 4 ? across - 4 : 0); ++i) {
            std::vector<int> values;
            int hits = 0;
            for (std::uint64_t k = 0; k < 24; ++k) {
                std::uint64_t along = from + k * (to - from - 1) / 23;
                auto x = std::int64_t(horizontal ? along : i), y = std::int64_t(horizontal ? i : along);
                values.push_back(luminance4(image, x, y));
                hits += contrast(image, x, y, horizontal) ? 1 : 0;
            }
            std::sort(values.begin(), values.end());
            double line = values[21] - values[2] > 180 ? 0.0 : hits / 24.0;
            double distance = i > start ? double(i - start) : double(start - i);
            double score = line - 0.025 * distance / double(radius == 0 ? 1 : radius);
            if (score > best) {
                best = score;
                best_at = i;
            }
        }
        return best_at;
    }

}

TEST(LootGrid, EdgeMeasurementsAgreeWithTheirPlainFormsEverywhere)
{
    // Grid lines of several strengths over noise whose spread straddles the uniformity limit, so
    // that contrast and spread both decide; boxes and lines also run over the picture's borders.
    Picture picture = plain(240, 180);
    std::uint32_t seed = 12345;
    auto next = [&seed] { return (seed = seed * 1664525U + 1013904223U) >> 24; };
    for (std::uint64_t y = 0; y < picture.height; ++y)
        for (std::uint64_t x = 0; x < picture.width; ++x) {
            int v = 30 + int(next() % 60) + (x % 37 == 5 ? 90 : 0) + (y % 29 == 7 ? 60 : 0)
                + (x > 150 && y > 100 ? 70 : 0);
            auto* p = picture.bgra.data() + (y * picture.width + x) * 4;
            p[0] = std::uint8_t(std::min(v + int(next() % 20), 255));
            p[1] = std::uint8_t(std::min(v, 255));
            p[2] = std::uint8_t(std::min(v + int(next() % 40), 255));
        }
    const auto image = picture.view();
    int differences = 0;
    for (std::uint64_t a = 0; a < 240; a += 7)
        for (std::uint64_t b = a + 5; b < 250; b += 23)
            for (std::uint64_t c : { 0, 2, 3, 40, 101, 176, 178, 179, 180, 236, 239 })
                for (bool horizontal : { true, false }) {
                    for (std::uint64_t radius : { 0, 1, 4, 13 })
                        differences += loot_recognition::refine_edge(image, c, a, b, radius, horizontal)
                            != plain_form::refine_edge(image, c, a, b, radius, horizontal);
                    differences += loot_recognition::edge_score(image, c, a, b, horizontal)
                        != plain_form::edge_score(image, c, a, b, horizontal);
                    const loot_recognition::Box box { a, c, b, c + (b - a) / 2 };
                    differences
                        += loot_recognition::box_score(image, box) != plain_form::box_score(image, box);
                }
    EXPECT_EQ(differences, 0);
}

TEST(LootGrid, PixelClasses)
{
    struct Case {
        std::uint8_t b, g, r, cls;
        const char* reason;
    };
    const Case cases[] = {
        { 40, 170, 200, loot_recognition::WarmHighlight, "amber" },
        { 200, 200, 200, loot_recognition::Neutral, "light grey" },
        { 40, 40, 40, loot_recognition::Other, "dark" },
        { 60, 140, 240, loot_recognition::Other, "green too low for amber, channels too far apart for grey" },
    };
    for (const auto& c : cases) {
        const std::uint8_t bgr[] = { c.b, c.g, c.r };
        EXPECT_EQ(loot_recognition::pixel_class(bgr), c.cls) << c.reason;
    }
}

TEST(LootGrid, BoxScoresNeedRoomAndUniformSides)
{
    Picture picture = plain(200, 200);
    // An outlined box 60 x 60 at (50, 50).
    picture.fill(50, 50, 111, 51, 70);
    picture.fill(50, 110, 111, 111, 70);
    picture.fill(50, 50, 51, 111, 70);
    picture.fill(110, 50, 111, 111, 70);
    EXPECT_GT(loot_recognition::box_score(picture.view(), { 50, 50, 110, 110 }), 0.9);
    EXPECT_GT(loot_recognition::box_outline_score(picture.view(), { 50, 50, 110, 110 }), 0.9);
    EXPECT_EQ(loot_recognition::box_score(picture.view(), { 50, 50, 58, 110 }), 0.0) << "8 pixels wide";
    EXPECT_EQ(loot_recognition::box_score(picture.view(), { 50, 50, 200, 110 }), 0.0)
        << "touches the right border";
    // A side whose own line varies by more than 45 scores 0 however strong its contrast.
    for (std::uint64_t x = 50; x < 111; x += 6)
        picture.fill(x, 50, x + 3, 51, 200);
    EXPECT_EQ(loot_recognition::edge_score(picture.view(), 50, 53, 107, true), 0.0);
    // Light grey passes the quick test everywhere, and the mark drawn in it matches the template at
    // a threshold between its two shades: only the contrast of less than 35 keeps it out.
    Picture faint = plain(200, 200, 180);
    paint_mark(faint, 100, 100, 6, { 205, 205, 205 });
    auto classes = loot_recognition::pixel_classes(faint.view());
    EXPECT_EQ(
        loot_recognition::mark_agreement(faint.view(), classes, 100, 100, 6, loot_recognition::Neutral, 192),
        1.0);
    EXPECT_EQ(loot_recognition::find_fir_marks(faint.view(), classes, 1.0, std::nullopt, [] { return true; })
                  ->size(),
        0U)
        << "a nearly uniform picture has no marks";
    Picture clear = plain(200, 200, 180);
    paint_mark(clear, 100, 100, 6, { 230, 230, 230 });
    EXPECT_EQ(loot_recognition::find_fir_marks(clear.view(), loot_recognition::pixel_classes(clear.view()),
                  1.0, std::nullopt, [] { return true; })
                  ->size(),
        1U)
        << "the same mark with a contrast of 50";
}

TEST(LootGrid, MarkAgreementMatchesTheTemplateAtTheBestThreshold)
{
    struct Case {
        const char* reason;
        Colour ink;
        bool filled; // a square of ink over the whole template instead of the mark
        std::uint8_t target;
        int mid;
        double agreement;
    };
    // 105 inked cells of 324: a filled square hits all of them and strays on the other 219.
    const double filled = 2.0 * 105 / (2.0 * 105 + 219);
    const Case cases[] = {
        { "white mark, read as light grey", kWhite, false, loot_recognition::Neutral, 128, 1.0 },
        { "white mark, read as any light class", kWhite, false, loot_recognition::AnyLight, 128, 1.0 },
        { "white mark has no amber ring", kWhite, false, loot_recognition::WarmHighlight, 128, 0.0 },
        { "amber mark, read as amber", kAmber, false, loot_recognition::WarmHighlight, 128, 1.0 },
        { "amber mark has no grey ring", kAmber, false, loot_recognition::Neutral, 128, 0.0 },
        { "a filled square", kWhite, true, loot_recognition::Neutral, 128, filled },
        { "dim ink reached only by the middle threshold", { 60, 60, 60 }, false, loot_recognition::Neutral,
            40, 1.0 },
        { "dim ink below every threshold", { 60, 60, 60 }, false, loot_recognition::Neutral, 255, 0.0 },
    };
    for (const auto& c : cases) {
        Picture picture = plain(64, 64);
        if (c.filled) {
            for (std::uint64_t y = 22; y < 43; ++y)
                for (std::uint64_t x = 22; x < 43; ++x) {
                    auto* p = picture.bgra.data() + (y * 64 + x) * 4;
                    p[0] = c.ink.b, p[1] = c.ink.g, p[2] = c.ink.r;
                }
        } else {
            paint_mark(picture, 32, 32, 6, c.ink);
        }
        auto classes = loot_recognition::pixel_classes(picture.view());
        EXPECT_DOUBLE_EQ(
            loot_recognition::mark_agreement(picture.view(), classes, 32, 32, 6, c.target, c.mid),
            c.agreement)
            << c.reason;
    }
    // One stray inked pixel where the template has none lowers the agreement to 210 / 211.
    Picture stray = plain(64, 64);
    paint_mark(stray, 32, 32, 6, kWhite);
    stray.fill(32 + 9, 32 - 9, 32 + 10, 32 - 8, 230);
    auto classes = loot_recognition::pixel_classes(stray.view());
    EXPECT_DOUBLE_EQ(
        loot_recognition::mark_agreement(stray.view(), classes, 32, 32, 6, loot_recognition::Neutral, 128),
        210.0 / 211.0);
}

TEST(LootGrid, MarksCloserThanTheirSizeMergeAndAtMost160OfTheBestAreKept)
{
    // At a scale of 0.25 every mark is looked for at size 2 only: marks closer than 2 * 2 + 2 pixels
    // in both directions are one.
    struct Case {
        std::int64_t dx, dy;
        std::size_t marks;
    };
    for (const auto& c : { Case { 5, 5, 1 }, Case { 6, 6, 2 }, Case { 6, 5, 2 }, Case { 0, 20, 2 } }) {
        Picture picture = plain(60, 60);
        paint_mark(picture, 20, 20, 2, kWhite);
        paint_mark(picture, 20 + c.dx, 20 + c.dy, 2, kWhite);
        auto marks = marks_in(picture, 0.25);
        EXPECT_EQ(marks.size(), c.marks) << c.dx << ", " << c.dy;
        for (const auto& mark : marks)
            EXPECT_EQ(mark.size, 2U);
    }

    // A single mark is found once, at its centre, of all the centres around it that pass.
    Picture one = plain(64, 64);
    paint_mark(one, 31, 33, 6, kAmber);
    auto single = marks_in(one, 1.0);
    ASSERT_EQ(single.size(), 1U);
    EXPECT_EQ(single[0].x, 31U);
    EXPECT_EQ(single[0].y, 33U);
    EXPECT_EQ(single[0].size, 6U);
    EXPECT_DOUBLE_EQ(single[0].score, 1.0);

    // 168 marks, 8 of them with a stray pixel: the 160 best are kept, in reading order.
    Picture many = plain(8 * 14 + 8, 8 * 12 + 8);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> weak;
    for (std::uint64_t row = 0; row < 12; ++row)
        for (std::uint64_t column = 0; column < 14; ++column) {
            std::uint64_t x = 8 + 8 * column, y = 8 + 8 * row;
            paint_mark(many, std::int64_t(x), std::int64_t(y), 2, kWhite);
            if ((row * 14 + column) % 21 == 5) {
                many.fill(x + 3, y - 3, x + 4, y - 2, 230);
                weak.emplace_back(x, y);
            }
        }
    ASSERT_EQ(weak.size(), 8U);
    auto kept = marks_in(many, 0.25);
    ASSERT_EQ(kept.size(), 160U);
    for (std::size_t i = 1; i < kept.size(); ++i)
        EXPECT_TRUE(std::pair(kept[i - 1].y, kept[i - 1].x) < std::pair(kept[i].y, kept[i].x)) << i;
    for (const auto& mark : kept)
        EXPECT_EQ(std::find(weak.begin(), weak.end(), std::pair(mark.x, mark.y)), weak.end())
            << mark.x << ", " << mark.y << " is one of the weaker marks";
}

TEST(LootGrid, CellSizeFallsBackAndSearchesStop)
{
    Picture picture = plain(640, 1080);
    auto cell = loot_recognition::measure_cell_size(picture.view(), {}, [] { return true; });
    ASSERT_TRUE(cell);
    EXPECT_DOUBLE_EQ(*cell, 64.0) << "fewer than three supporting marks";
    EXPECT_EQ(loot_recognition::measure_cell_size(picture.view(), {}, [] { return false; }).error(),
        "loot.superseded");
    auto classes = loot_recognition::pixel_classes(picture.view());
    EXPECT_EQ(
        loot_recognition::find_fir_marks(picture.view(), classes, 1.0, std::nullopt, [] { return false; })
            .error(),
        "loot.superseded");
}

TEST(LootGrid, BoxTests)
{
    const double c = 64;
    std::vector<loot_recognition::PlacedBox> accepted { { { 0, 0, 64, 64 }, 54, 55 } };
    EXPECT_TRUE(loot_recognition::overlaps_accepted({ { 10, 10, 74, 74 }, 200, 200 }, accepted, c))
        << "overlap over 35 %";
    EXPECT_TRUE(loot_recognition::overlaps_accepted({ { 64, 0, 128, 64 }, 60, 60 }, accepted, c))
        << "marks too close";
    EXPECT_FALSE(loot_recognition::overlaps_accepted({ { 64, 0, 128, 64 }, 118, 55 }, accepted, c));
    std::vector<loot_recognition::Box> slots { { 20, 300, 276, 428 } };
    EXPECT_EQ(loot_recognition::matching_weapon_slot({ 25, 305, 270, 420 }, slots, c), 0U);
    EXPECT_EQ(loot_recognition::matching_weapon_slot({ 45, 305, 270, 420 }, slots, c), std::nullopt);
    std::vector<loot_recognition::Mark> marks { { 260, 410, 6, 0.7 }, { 262, 400, 6, 0.9 },
        { 100, 320, 6, 1.0 } };
    auto best = loot_recognition::best_mark_in_box(slots[0], marks, c);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->y, 400U) << "the higher score; the mark near the top is outside";
}

TEST(LootLabels, ReadTextAndStackCounts)
{
    Picture picture = plain(100, 100);
    std::vector<gpu_ocr::Crop> asked;
    std::string answer = "60/60";
    loot_recognition::Recognizer ocr = [&](const loot_recognition::Image&, const gpu_ocr::Crop& crop, float) {
        asked.push_back(crop);
        return answer;
    };
    EXPECT_EQ(loot_recognition::read_text(ocr, picture.view(), { 10, 10, 40, 2 }, 125, true), "60/60");
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].height, 2U) << "a crop of height 2 is read raw";
    asked.clear();
    EXPECT_EQ(
        loot_recognition::read_stack_count(ocr, picture.view(), { 0, 0, 64, 64 }, 1.0, 80), std::nullopt)
        << "current/maximum is not a count";
    EXPECT_EQ(asked.size(), 1U) << "and no narrower strip is tried";
    answer = "0";
    EXPECT_EQ(
        loot_recognition::read_stack_count(ocr, picture.view(), { 0, 0, 64, 64 }, 1.0, 80), std::nullopt);
    answer = "81";
    EXPECT_EQ(
        loot_recognition::read_stack_count(ocr, picture.view(), { 0, 0, 64, 64 }, 1.0, 80), std::nullopt);
    answer = " 60 ";
    EXPECT_EQ(loot_recognition::read_stack_count(ocr, picture.view(), { 0, 0, 64, 64 }, 1.0, 80), 60U);
    answer = "2";
    EXPECT_EQ(loot_recognition::read_stack_count(ocr, picture.view(), { 0, 0, 64, 64 }, 1.0, 1), std::nullopt)
        << "limit 1";
}

TEST(LootLabels, ALabelReadAtThreeThresholdsFallsBackToItsRawCropOnce)
{
    // Light text in the crop is binarised at each threshold; the recogniser reads nothing there, so
    // every reading falls back to the unbinarised crop, which is the same each time.
    Picture picture = plain(100, 40);
    picture.fill(20, 12, 60, 22, 220);
    std::size_t raw = 0, binarised = 0;
    loot_recognition::Recognizer ocr
        = [&](const loot_recognition::Image& image, const gpu_ocr::Crop&, float) -> std::string {
        if (image.pixels.data() != picture.bgra.data())
            return ++binarised, "";
        return ++raw, "RAW";
    };
    loot_recognition::LabelCache cache;
    const auto view = picture.view();
    const gpu_ocr::Crop crop { 10, 8, 80, 20 };
    const std::array<std::string, 3> expected { "RAW", "RAW", "RAW" };
    EXPECT_EQ(loot_recognition::read_label(cache, ocr, view, crop), expected);
    EXPECT_EQ(binarised, 3U);
    EXPECT_EQ(raw, 1U);
    EXPECT_EQ(loot_recognition::read_label(cache, ocr, view, crop), expected);
    EXPECT_EQ(binarised + raw, 4U) << "a rectangle read before is answered from the cache";
    EXPECT_EQ(loot_recognition::read_text(ocr, view, crop, 125, true), "RAW");
    EXPECT_EQ(raw, 2U) << "a single reading keeps nothing";
}

TEST(LootLabels, AScaledReadingTrimsTheCropToItsTextAtTheModelsRowHeight)
{
    // A word 40 x 10 at (150, 25) in a crop 300 x 30 wide from (10, 15).
    Picture picture = plain(400, 60);
    picture.fill(150, 25, 190, 35, 220);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> read;
    loot_recognition::Recognizer ocr = [&](const loot_recognition::Image& image, const gpu_ocr::Crop& crop,
                                           float) {
        EXPECT_EQ(crop.width, image.width);
        EXPECT_EQ(crop.height, image.height);
        read.emplace_back(image.width, image.height);
        // The word's middle row: dark margin, the word, dark margin.
        auto at = [&](std::uint64_t x) { return image.pixels[((image.height / 2) * image.width + x) * 4]; };
        EXPECT_EQ(at(0), 20);
        EXPECT_EQ(at(image.width / 2), 220);
        EXPECT_EQ(at(image.width - 1), 20);
        return std::string("WORD");
    };
    EXPECT_EQ(loot_recognition::read_scaled_text(ocr, picture.view(), { 10, 15, 300, 30 }, 0.75F), "WORD");
    // A margin of 5 around 40 x 10: 50 x 20, scaled to 48 rows.
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].first, 120U);
    EXPECT_EQ(read[0].second, 48U);
    Picture dark = plain(400, 60);
    EXPECT_EQ(loot_recognition::read_scaled_text(ocr, dark.view(), { 10, 15, 300, 30 }, 0.75F), "");
    EXPECT_EQ(read.size(), 1U) << "a crop without light text is not read";
}

TEST(LootLabels, SlotTitlesNeedTheirShape)
{
    Picture picture = plain(400, 400);
    std::string answer;
    loot_recognition::Recognizer ocr
        = [&](const loot_recognition::Image&, const gpu_ocr::Crop&, float) { return answer; };
    const loot_recognition::Box wide { 10, 100, 266, 228 }, square { 10, 100, 138, 228 };
    struct Case {
        const char* reading;
        loot_recognition::Box box;
        std::optional<std::string> title;
        const char* reason;
    };
    const Case cases[] = {
        { "ON SLNG", wide, "onsling", "one character missing on a wide box" },
        { "ON SLNG", square, std::nullopt, "the same reading on a square box" },
        { "HOLSTER", wide, std::nullopt, "holster needs a square box" },
        { "HOLSTER", square, "holster", "holster on a square box" },
        { "BACKPACK", square, "backpack", "an equipment slot" },
    };
    for (const auto& c : cases) {
        answer = c.reading;
        EXPECT_EQ(loot_recognition::read_slot_title(ocr, picture.view(), c.box, 64), c.title) << c.reason;
    }
}

TEST(LootLabels, NoMarkNoWeaponSlotSearch)
{
    Picture picture = plain(800, 600);
    int readings = 0;
    loot_recognition::Recognizer ocr = [&](const loot_recognition::Image&, const gpu_ocr::Crop&, float) {
        ++readings;
        return std::string();
    };
    std::vector<loot_recognition::Mark> marks { { 700, 300, 6, 0.9 } };
    auto slots = loot_recognition::find_weapon_slots(ocr, picture.view(), 64, marks, [] { return true; });
    ASSERT_TRUE(slots);
    EXPECT_TRUE(slots->empty());
    EXPECT_EQ(readings, 0);
}

}
