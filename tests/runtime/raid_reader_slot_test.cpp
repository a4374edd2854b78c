#include "runtime/raid_reader_slot.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

runtime::RaidReadRequest request(std::uint64_t at)
{
    return { "/shots/" + std::to_string(at) + ".png", "customs", "pmc", 7, at };
}

}

TEST(RaidReaderSlot, ReaderBehindTakesOnlyTheNewestRequest)
{
    runtime::RaidReaderSlot slot;
    slot.hand_over(request(1));
    slot.hand_over(request(2));
    slot.hand_over(request(3));
    EXPECT_EQ(slot.look(), 3u);
    EXPECT_EQ(slot.take(), request(3));
    EXPECT_EQ(slot.look(), std::nullopt);
}

TEST(RaidReaderSlot, WaitingReaderWakesForAHandOver)
{
    runtime::RaidReaderSlot slot;
    auto taken = std::async(std::launch::async, [&] { return slot.take(); });
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    slot.hand_over(request(5));
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(taken.get(), request(5));
}
