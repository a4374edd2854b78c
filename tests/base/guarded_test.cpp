#include "base/guarded.h"

#include <gtest/gtest.h>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

using base::Guarded;

namespace {

// Changes the value half-way and then throws while the guard is held.
void fail_half_way(Guarded<std::vector<int>>& guarded)
{
    try {
        auto guard = guarded.lock_taking_over();
        guard->push_back(1);
        throw std::runtime_error("interrupted");
    } catch (const std::runtime_error&) {
    }
}

// Takes and releases a lock from a destructor that runs while another exception unwinds.
struct LocksWhileUnwinding {
    Guarded<int>& guarded;
    ~LocksWhileUnwinding()
    {
        auto guard = guarded.lock_taking_over();
        *guard += 1;
    }
};

}

TEST(Guarded, ExceptionThroughAWriterPoisonsAndOnlyTakingOverStillWorks)
{
    Guarded<std::vector<int>> guarded;
    fail_half_way(guarded);
    EXPECT_TRUE(guarded.is_poisoned());
    EXPECT_FALSE(guarded.lock().has_value());
    EXPECT_FALSE(guarded.read().has_value());
    {
        auto taken = guarded.lock_taking_over();
        EXPECT_EQ(*taken, std::vector<int> { 1 }) << "the half-made change is what a taker sees";
    }
    EXPECT_EQ(guarded.read_taking_over()->size(), 1u);
    EXPECT_TRUE(guarded.is_poisoned()) << "taking over leaves the mark";
    guarded.clear_poison();
    ASSERT_TRUE(guarded.lock().has_value());
}

TEST(Guarded, ExceptionsThatDoNotLeaveTheGuardDoNotPoison)
{
    Guarded<int> guarded(0);
    {
        auto guard = guarded.lock();
        ASSERT_TRUE(guard.has_value());
        try {
            throw std::runtime_error("handled inside");
        } catch (const std::runtime_error&) {
        }
        **guard = 5;
    }
    EXPECT_FALSE(guarded.is_poisoned());

    try {
        LocksWhileUnwinding locker { guarded };
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(guarded.is_poisoned()) << "a guard taken and released during unwinding saw no new exception";
    EXPECT_EQ(**guarded.read(), 6);
}

TEST(Guarded, ExceptionThroughAReaderDoesNotPoison)
{
    Guarded<int> guarded(3);
    try {
        auto guard = guarded.read();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(guarded.is_poisoned());
}

TEST(Guarded, ReadersShareTheLock)
{
    Guarded<int> guarded(7);
    std::latch both_inside(2);
    auto reader = [&] {
        auto guard = guarded.read();
        ASSERT_TRUE(guard.has_value());
        // Only returns when the other reader holds its guard at the same time.
        both_inside.arrive_and_wait();
        EXPECT_EQ(**guard, 7);
    };
    std::thread first(reader);
    std::thread second(reader);
    first.join();
    second.join();
}

TEST(Guarded, WritersExcludeEachOther)
{
    Guarded<long> guarded(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i) {
                auto guard = guarded.lock();
                long seen = **guard;
                **guard = seen + 1;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(**guarded.read(), 40'000);
}
