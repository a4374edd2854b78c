#include "main/icon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The built-in icon group's 32-pixel image: the compass on its rounded square, corners clear.
TEST(Icon, TheDefaultWindowIconIsTheGroupsLargeImage)
{
    auto icon = main::default_window_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    auto alpha = [&](std::uint32_t x, std::uint32_t y) { return icon->rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0) << "rounded corners are transparent";
    EXPECT_EQ(alpha(16, 16), 255);
    // Above the centre the needle points north in light green, below it in a dimmer green.
    EXPECT_EQ(icon->rgba[(12 * 32 + 16) * 4 + 1], 226);
    EXPECT_EQ(icon->rgba[(20 * 32 + 16) * 4 + 1], 120);
}

TEST(Icon, AGroupWithoutThatSizeOrWithDamageGivesNoIcon)
{
    // One image entry whose bytes lie past the end, and a group of another type.
    std::vector<unsigned char> past_end
        = { 0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0, 100, 0, 0, 0, 22, 0, 0, 0 };
    std::vector<unsigned char> cursor_group = { 0, 0, 2, 0, 0, 0 };
    std::vector<unsigned char> truncated = { 0, 0, 1, 0, 3, 0 };
    EXPECT_FALSE(main::icon_from_group(past_end, 32).has_value());
    EXPECT_FALSE(main::icon_from_group(cursor_group, 32).has_value());
    EXPECT_FALSE(main::icon_from_group(truncated, 32).has_value());
    EXPECT_FALSE(main::icon_from_group({}, 32).has_value());
}

TEST(Icon, TheBuiltInGroupHoldsSixSizes)
{
    for (std::uint32_t size : { 16u, 24u, 32u, 48u, 64u, 256u }) {
        auto image = main::icon_from_group(main::built_in_icon_group(), size);
        ASSERT_TRUE(image.has_value()) << size;
        EXPECT_EQ(image->width, size);
        EXPECT_EQ(image->rgba.size(), std::size_t { size } * size * 4);
    }
    EXPECT_FALSE(main::icon_from_group(main::built_in_icon_group(), 20).has_value());
}

}
