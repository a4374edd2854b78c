#include "base/clock.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(Clock, NowIsAfterTheEpochAndDoesNotRunBackwardsWithinOneCall)
{
    auto first = now_ms();
    auto second = now_ms();
    EXPECT_GT(first, 1'600'000'000'000u);
    EXPECT_GE(second, first);
}

TEST(Clock, UnixMillisecondsRoundDownAndStopAtZeroBeforeTheEpoch)
{
    const system_clock::time_point epoch {};
    struct Case {
        const char* why;
        system_clock::time_point when;
        std::uint64_t expected;
    };
    const Case cases[] = {
        { "the epoch itself", epoch, 0 },
        { "one tick before the epoch is not a wrapped value", epoch - system_clock::duration(1), 0 },
        { "a day before the epoch", epoch - days(1), 0 },
        { "two centuries before the epoch", epoch - years(200), 0 },
        { "just under one millisecond rounds down", epoch + milliseconds(1) - system_clock::duration(1), 0 },
        { "one millisecond", epoch + milliseconds(1), 1 },
        { "2026-01-01 with a fraction rounds down",
            sys_days(year(2026) / January / 1) + milliseconds(7) + microseconds(999), 1'767'225'600'007 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::unix_ms(c.when), c.expected) << c.why;
}
