#include "runtime/screenshot_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace {

constexpr const char* kStamp = "2024-05-17[21-03]";

std::string name(std::string_view position, std::string_view rotation, std::string_view tail = "",
    std::string_view extension = ".png")
{
    std::string text = std::string(kStamp) + "_" + std::string(position) + "_" + std::string(rotation);
    if (!tail.empty())
        text += "_" + std::string(tail);
    return text + std::string(extension);
}

}

TEST(ScreenshotName, WorkedExampleGivesPositionAndHeadingNinety)
{
    const std::string file
        = "2024-05-17[21-03]_120.5, 3.25, -84.75_0.0, 0.7071068, 0.0, 0.7071068_12.34 (0).png";
    auto position = runtime::parse_screenshot_name(file, 1234);
    ASSERT_TRUE(position);
    EXPECT_EQ(position->x, 120.5);
    EXPECT_EQ(position->y, 3.25);
    EXPECT_EQ(position->z, -84.75);
    ASSERT_TRUE(position->heading);
    EXPECT_NEAR(*position->heading, 90.0, 1e-9);
    EXPECT_EQ(position->filename, file);
    EXPECT_EQ(position->observedAt, 1234u);
}

TEST(ScreenshotName, HeadingFollowsTheRotation)
{
    struct Case {
        const char* why;
        const char* rotation;
        std::optional<double> heading;
    };
    const Case cases[] = {
        { "turned left a quarter", "0, -0.7071068, 0, 0.7071068", 270.0 },
        { "identity looks north", "0, 0, 0, 1", 0.0 },
        { "half turn", "0, 1, 0, 0", 180.0 },
        { "normalised before use", "0, 0, 0, 2", 0.0 },
        { "looking straight down has no heading", "0.7071068, 0, 0, 0.7071068", std::nullopt },
    };
    for (const auto& c : cases) {
        auto position = runtime::parse_screenshot_name(name("1, 2, 3", c.rotation), 0);
        ASSERT_TRUE(position) << c.why;
        ASSERT_EQ(position->heading.has_value(), c.heading.has_value()) << c.why;
        if (c.heading) {
            EXPECT_NEAR(*position->heading, *c.heading, 1e-6) << c.why;
        }
    }
}

TEST(ScreenshotName, AcceptsAndRejectsByTheGrammar)
{
    struct Case {
        const char* why;
        std::string file;
        bool accepted;
    };
    const Case cases[] = {
        { "upper-case extension", name("1, 2, 3", "0, 0, 0, 1", "", ".PNG"), true },
        { "mixed-case extension", name("1, 2, 3", "0, 0, 0, 1", "", ".Png"), false },
        { "other mixed case", name("1, 2, 3", "0, 0, 0, 1", "", ".pNg"), false },
        { "no extension", std::string(kStamp) + "_1, 2, 3_0, 0, 0, 1", false },
        { "shorter than an extension", "png", false },
        { "time stamp and position only", std::string(kStamp) + "_1, 2, 3.png", false },
        { "no separator after the stamp", std::string(kStamp) + ".png", false },
        { "three segments, no tail", name("1, 2, 3", "0, 0, 0, 1"), true },
        { "tail with more separators is ignored", name("1, 2, 3", "0, 0, 0, 1", "x_y_z,,,"), true },
        { "16-byte stamp", "2024-05-17[21-0]_1, 2, 3_0, 0, 0, 1.png", false },
        { "18-byte stamp", "2024-05-17[21-033]_1, 2, 3_0, 0, 0, 1.png", false },
        { "letter in the stamp", "2024-O5-17[21-03]_1, 2, 3_0, 0, 0, 1.png", false },
        { "parenthesis for bracket", "2024-05-17(21-03]_1, 2, 3_0, 0, 0, 1.png", false },
        { "no range check in the stamp", "9999-99-99[99-99]_1, 2, 3_0, 0, 0, 1.png", true },
        { "four position numbers", name("1, 2, 3, 4", "0, 0, 0, 1"), false },
        { "two position numbers", name("1, 2", "0, 0, 0, 1"), false },
        { "trailing comma", name("1, 2, 3,", "0, 0, 0, 1"), false },
        { "three rotation numbers", name("1, 2, 3", "0, 0, 1"), false },
        { "five rotation numbers", name("1, 2, 3", "0, 0, 0, 1, 0"), false },
        { "limit itself", name("1000000, 2, 3", "0, 0, 0, 1"), true },
        { "negative limit", name("1, -1000000, 3", "0, 0, 0, 1"), true },
        { "just above the limit", name("1000000.5, 2, 3", "0, 0, 0, 1"), false },
        { "far below the limit", name("1, 2, -1e7", "0, 0, 0, 1"), false },
        { "infinity word", name("inf, 2, 3", "0, 0, 0, 1"), false },
        { "not-a-number word", name("1, NaN, 3", "0, 0, 0, 1"), false },
        { "not-a-number in the rotation", name("1, 2, 3", "0, 0, nan, 1"), false },
        { "overflowing exponent", name("1, 2, 3", "0, 0, 1e999, 1"), false },
        { "underflow reads as zero", name("1e-400, 2, 3", "0, 0, 0, 1"), true },
        { "spaces and tabs", name(" \t1 ,2\t, 3  ", "\t0,0 , 0,1 "), true },
        { "unicode no-break space",
            name("\xC2\xA0"
                 "1, 2, 3",
                "0, 0, 0, 1\xE2\x80\x83"),
            true },
        { "empty piece", name("1, , 3", "0, 0, 0, 1"), false },
        { "one plus sign", name("+1, -2, 3", "0, 0, 0, +1"), true },
        { "two signs", name("++1, 2, 3", "0, 0, 0, 1"), false },
        { "plus then minus", name("+-1, 2, 3", "0, 0, 0, 1"), false },
        { "point and fraction alone", name(".5, 2, 3", "0, 0, 0, 1"), true },
        { "digits and a point", name("5., 2, 3", "0, 0, 0, 1"), true },
        { "a point alone", name("., 2, 3", "0, 0, 0, 1"), false },
        { "exponent with sign", name("1e+2, 2E-1, 3", "0, 0, 0, 1"), true },
        { "exponent without digits", name("1e, 2, 3", "0, 0, 0, 1"), false },
        { "hexadecimal", name("0x10, 2, 3", "0, 0, 0, 1"), false },
        { "hexadecimal float", name("0x1p3, 2, 3", "0, 0, 0, 1"), false },
        { "decimal comma is a separator", name("1,5, 2, 3", "0, 0, 0, 1"), false },
        { "zero rotation has no direction", name("1, 2, 3", "0, 0, 0, 0"), false },
        { "tiny rotation", name("1, 2, 3", "0, 0, 0, 1e-9"), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::parse_screenshot_name(c.file, 0).has_value(), c.accepted)
            << c.why << ": " << c.file;
}

TEST(ScreenshotName, NumbersAreReadExactlyWithoutLocale)
{
    auto position = runtime::parse_screenshot_name(name("-0.1, 1e2, 123456.789", "0, 0, 0, 1"), 0);
    ASSERT_TRUE(position);
    EXPECT_EQ(position->x, -0.1);
    EXPECT_EQ(position->y, 100.0);
    EXPECT_EQ(position->z, 123456.789);
}

TEST(Quaternion, ExactlyFourFiniteNumbers)
{
    auto q = runtime::parse_quaternion(" 0.5 ,-0.5, 0.5,0.5 ");
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[0], 0.5);
    EXPECT_EQ((*q)[1], -0.5);
    EXPECT_FALSE(runtime::parse_quaternion("1, 2, 3"));
    EXPECT_FALSE(runtime::parse_quaternion("1, 2, 3, 4, 5"));
    EXPECT_FALSE(runtime::parse_quaternion("1, 2, 3, inf"));
    EXPECT_FALSE(runtime::parse_quaternion(""));
}
