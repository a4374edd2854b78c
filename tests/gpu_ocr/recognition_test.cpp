#include "dictionary_rule.h"
#include "gpu_ocr/internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr std::size_t kPlane = gpu_ocr::kInputHeight * gpu_ocr::kInputWidth;

std::vector<std::string> labels() { return gpu_ocr_test::rule_labels(); }

// One output step per class given, each with `value` on that class and 0.01 elsewhere.
std::vector<float> steps(const std::vector<std::size_t>& best, std::size_t classes, float value = 0.9F)
{
    std::vector<float> values(best.size() * classes, 0.01F);
    for (std::size_t i = 0; i < best.size(); ++i)
        values[i * classes + best[i]] = value;
    return values;
}

std::vector<std::uint8_t> solid(
    std::uint32_t width, std::uint32_t height, std::uint8_t blue, std::uint8_t green, std::uint8_t red)
{
    std::vector<std::uint8_t> image(std::size_t { width } * height * 4);
    for (std::size_t i = 0; i < image.size(); i += 4) {
        image[i] = blue;
        image[i + 1] = green;
        image[i + 2] = red;
        image[i + 3] = 7;
    }
    return image;
}

}

TEST(ClassTable, ReadsTheDictionaryLinesBetweenBlankAndATrailingSpace)
{
    std::string dictionary;
    for (std::size_t i = 1; i <= 95; ++i)
        dictionary += labels()[i] + "\r\n";
    EXPECT_EQ(dictionary.size(), 285u);
    EXPECT_EQ(gpu_ocr::class_table(dictionary), labels());
    EXPECT_EQ(gpu_ocr::class_table("a\r\nb"), (std::vector<std::string> { "", "a", "b", " " }))
        << "a last line without its line end still counts";
}

TEST(CropIsValid, AcceptsCropsInsideTheImageOnly)
{
    const std::uint32_t width = 100;
    const std::size_t bytes = 100 * 50 * 4;
    struct Case {
        const char* why;
        std::uint32_t x, y, w, h;
        bool valid;
    };
    const std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
    for (const Case& c : {
             Case { "whole image", 0, 0, 100, 50, true },
             Case { "zero width", 0, 0, 0, 10, false },
             Case { "zero height", 0, 0, 10, 0, false },
             Case { "right edge past the width", 91, 0, 10, 10, false },
             Case { "right edge on the width", 90, 0, 10, 10, true },
             Case { "bottom past the pixel bytes", 0, 41, 10, 10, false },
             Case { "sum of x and width overflows 32 bits", huge, 0, 2, 10, false },
             Case { "sum of y and height overflows 32 bits", 0, huge, 10, 2, false },
         }) {
        EXPECT_EQ(gpu_ocr::crop_is_valid(bytes, width, { c.x, c.y, c.w, c.h }), c.valid) << c.why;
    }
    EXPECT_FALSE(gpu_ocr::crop_is_valid(std::numeric_limits<std::size_t>::max(), huge, { 0, huge - 1, 1, 1 }))
        << "row bytes times rows beyond 64 bits";
}

TEST(ScaledWidth, KeepsTheAspectAtHeight48WithinOneTo640Columns)
{
    struct Case {
        std::uint32_t width, height;
        std::size_t columns;
    };
    for (const Case& c : {
             Case { 1000, 10, 640 }, // squeezed
             Case { 10, 1000, 1 }, // round(0.48) is 0, raised to 1
             Case { 5, 96, 3 }, // 2.5 rounds away from zero
             Case { 100, 30, 160 },
             Case { 640, 48, 640 },
         }) {
        EXPECT_EQ(gpu_ocr::scaled_width(c.width, c.height), c.columns) << c.width << "x" << c.height;
    }
}

TEST(FillInput, PutsRedGreenBlueInPlanesZeroToTwoAndPadsWithZero)
{
    auto image = solid(100, 30, 0, 255, 51);
    std::vector<float> input(gpu_ocr::kInputValues, 0.0F);
    EXPECT_EQ(gpu_ocr::fill_input(image.data(), 100, { 0, 0, 100, 30 }, input), 160u);
    for (std::size_t r = 0; r < gpu_ocr::kInputHeight; ++r) {
        for (std::size_t c = 0; c < gpu_ocr::kInputWidth; ++c) {
            std::size_t at = r * gpu_ocr::kInputWidth + c;
            if (c < 160) {
                ASSERT_FLOAT_EQ(input[at], 51 / 127.5F - 1) << r << "," << c;
                ASSERT_FLOAT_EQ(input[kPlane + at], 1.0F);
                ASSERT_FLOAT_EQ(input[2 * kPlane + at], -1.0F);
            } else {
                ASSERT_EQ(input[at], 0.0F) << "padding at " << c;
                ASSERT_EQ(input[kPlane + at], 0.0F);
                ASSERT_EQ(input[2 * kPlane + at], 0.0F);
            }
        }
    }
}

TEST(FillInput, SamplesBilinearlyWithHalfPixelCentresInsideTheCrop)
{
    // A 4-wide, 96-high crop at (1, 2) of a bigger image: every source row r holds red = r,
    // everything outside the crop is 255 and must never leak in.
    const std::uint32_t width = 8, height = 100;
    auto image = solid(width, height, 255, 255, 255);
    for (std::uint32_t y = 2; y < 98; ++y)
        for (std::uint32_t x = 1; x < 5; ++x)
            image[(std::size_t { y } * width + x) * 4 + 2] = static_cast<std::uint8_t>(y - 2);
    std::vector<float> input(gpu_ocr::kInputValues, 0.0F);
    ASSERT_EQ(gpu_ocr::fill_input(image.data(), width, { 1, 2, 4, 96 }, input), 2u);
    for (std::size_t r = 0; r < gpu_ocr::kInputHeight; ++r) {
        // Halving: output row r sits at source row 2r + 0.5, the mean of rows 2r and 2r + 1.
        float expected = (2.0F * static_cast<float>(r) + 0.5F) / 127.5F - 1.0F;
        EXPECT_NEAR(input[r * gpu_ocr::kInputWidth], expected, 1e-6) << r;
        EXPECT_NEAR(input[r * gpu_ocr::kInputWidth + 1], expected, 1e-6) << r;
        EXPECT_FLOAT_EQ(input[kPlane + r * gpu_ocr::kInputWidth], 1.0F) << "green stays 255";
    }
}

TEST(FillInput, ClampsAtTheCropsLastRowAndColumnWhenEnlarging)
{
    // A 2x1 crop enlarged to 96x48: the right half blends towards the last column only.
    std::vector<std::uint8_t> image = { 0, 0, 0, 0, 0, 0, 255, 0 };
    std::vector<float> input(gpu_ocr::kInputValues, 0.0F);
    ASSERT_EQ(gpu_ocr::fill_input(image.data(), 2, { 0, 0, 2, 1 }, input), 96u);
    EXPECT_FLOAT_EQ(input[0], -1.0F) << "first column is the first pixel";
    EXPECT_FLOAT_EQ(input[95], 1.0F) << "last column is the last pixel";
    EXPECT_FLOAT_EQ(input[47 * gpu_ocr::kInputWidth + 95], 1.0F) << "rows clamp to the single source row";
}

TEST(DecodeCtc, CollapsesRepeatsSkipsBlanksAndAveragesTheBestValues)
{
    auto table = labels();
    const std::size_t a = 11; // ":"
    struct Case {
        const char* why;
        std::vector<std::size_t> best;
        std::string text;
    };
    for (const Case& c : {
             Case { "a, a, blank, a gives two", { a, a, 0, a }, "::" },
             Case { "a, a, a gives one", { a, a, a }, ":" },
             Case { "all blank gives nothing", { 0, 0, 0 }, "" },
             Case { "different neighbours are kept", { 1, 2, 2, 3 }, "012" },
             Case { "the two space classes read as one space each", { 18, 95, 96, 18 }, "A  A" },
         }) {
        auto read = gpu_ocr::detail::decode_ctc(steps(c.best, 97), 97, table);
        EXPECT_EQ(read.text, c.text) << c.why;
        EXPECT_FLOAT_EQ(read.confidence, c.text.empty() ? 0.0F : 0.9F) << c.why;
    }
}

TEST(DecodeCtc, TakesTheHigherClassOnTiesAndIgnoresPartialGroupsAndUnknownClasses)
{
    auto table = labels();
    std::vector<float> tie(97, 0.0F);
    tie[5] = 0.5F;
    tie[6] = 0.5F;
    EXPECT_EQ(gpu_ocr::detail::decode_ctc(tie, 97, table).text, "5");

    auto values = steps({ 1, 2 }, 97);
    values.resize(values.size() + 50, 1.0F); // a trailing partial step
    EXPECT_EQ(gpu_ocr::detail::decode_ctc(values, 97, table).text, "01");

    // A wider output than the table: the class beyond it is not appended but still counts as
    // the previous class, so the following repeat is collapsed.
    auto wide = steps({ 1, 120, 120, 2 }, 130);
    EXPECT_EQ(gpu_ocr::detail::decode_ctc(wide, 130, table).text, "01");

    EXPECT_EQ(gpu_ocr::detail::decode_ctc(steps({ 0, 0 }, 1), 1, table).text, "") << "one class only";
    EXPECT_EQ(gpu_ocr::detail::decode_ctc(std::vector<float>(50, 1.0F), 97, table).text, "")
        << "not one whole step";
    EXPECT_EQ(gpu_ocr::detail::decode_ctc({}, 0, table).text, "") << "no classes at all";
}

TEST(KeepConfident, KeepsAMeanEqualToTheMinimumAndDropsOneJustBelow)
{
    auto table = labels();
    std::vector<float> values(2 * 97, 0.0F);
    values[1] = 0.5F;
    values[97 + 2] = 1.0F;
    auto read = gpu_ocr::detail::decode_ctc(values, 97, table);
    ASSERT_EQ(read.text, "01");
    ASSERT_FLOAT_EQ(read.confidence, 0.75F);
    EXPECT_EQ(gpu_ocr::detail::keep_confident(read, 0.75F), "01");
    EXPECT_EQ(gpu_ocr::detail::keep_confident(read, std::nextafter(0.75F, 1.0F)), "");
    EXPECT_EQ(gpu_ocr::detail::keep_confident({ "", 0.0F }, 0.0F), "") << "nothing recognised";
}

TEST(NetworkWidth, RunsTheRowAtItsOwnWidthInStepsOf32UpTo640)
{
    struct Case {
        std::size_t columns, width;
    };
    for (const Case& c : {
             Case { 1, 32 },
             Case { 32, 32 },
             Case { 33, 64 },
             Case { 316, 320 },
             Case { 639, 640 },
             Case { 640, 640 },
         }) {
        EXPECT_EQ(gpu_ocr::network_width(c.columns), c.width) << c.columns;
    }
}

TEST(NarrowInput, PacksEveryRowOfEveryPlaneToTheNarrowWidth)
{
    // Every value names its plane, row and column, so a row copied from the wrong place shows.
    std::vector<float> input(gpu_ocr::kInputValues);
    auto value = [](std::size_t plane, std::size_t row, std::size_t column) {
        return static_cast<float>(plane * 100000 + row * 1000 + column);
    };
    for (std::size_t p = 0; p < gpu_ocr::kInputPlanes; ++p)
        for (std::size_t r = 0; r < gpu_ocr::kInputHeight; ++r)
            for (std::size_t c = 0; c < gpu_ocr::kInputWidth; ++c)
                input[(p * gpu_ocr::kInputHeight + r) * gpu_ocr::kInputWidth + c] = value(p, r, c);
    const std::size_t width = 96;
    gpu_ocr::narrow_input(input, width);
    for (std::size_t p = 0; p < gpu_ocr::kInputPlanes; ++p)
        for (std::size_t r = 0; r < gpu_ocr::kInputHeight; ++r)
            for (std::size_t c = 0; c < width; ++c)
                ASSERT_EQ(input[(p * gpu_ocr::kInputHeight + r) * width + c], value(p, r, c))
                    << p << "," << r << "," << c;
}
