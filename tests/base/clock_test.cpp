#include "base/clock.h"

#include <gtest/gtest.h>

TEST(Clock, NowIsAfterTheEpochAndDoesNotRunBackwardsWithinOneCall)
{
    auto first = now_ms();
    auto second = now_ms();
    EXPECT_GT(first, 1'600'000'000'000u);
    EXPECT_GE(second, first);
}
