// The heap counter the bomb tests bound their readers with must see every kind of allocation, or
// a reader that builds its tables with the C library would pass any bound.

#include "support/peak_memory.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using test_support::MiB;
using test_support::PeakMemory;

TEST(PeakMemory, SeesNewAndMallocAtTheirPeakAndTheirReleaseAfterwards)
{
    struct Case {
        const char* what;
        void* (*take)();
        void (*give)(void*);
    };
    const Case cases[] = {
        { "new[]", [] { return static_cast<void*>(new char[8 * MiB]); },
            [](void* p) { delete[] static_cast<char*>(p); } },
        { "malloc", [] { return std::malloc(8 * MiB); }, [](void* p) { std::free(p); } },
        { "calloc", [] { return std::calloc(8, MiB); }, [](void* p) { std::free(p); } },
        { "realloc", [] { return std::realloc(std::malloc(16), 8 * MiB); }, [](void* p) { std::free(p); } },
        { "aligned_alloc", [] { return std::aligned_alloc(64, 8 * MiB); }, [](void* p) { std::free(p); } },
    };
    for (const auto& c : cases) {
        PeakMemory window;
        void* p = c.take();
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_GE(window.held(), 8 * MiB) << c.what;
        c.give(p);
        EXPECT_LT(window.held(), MiB) << c.what;
        EXPECT_GE(window.peak(), 8 * MiB) << c.what;
        EXPECT_LT(window.peak(), 9 * MiB) << c.what;
    }
}

TEST(PeakMemory, ARestartForgetsAnEarlierPeak)
{
    PeakMemory window;
    {
        std::vector<char> big(16 * MiB);
    }
    EXPECT_GE(window.peak(), 16 * MiB);
    window.restart();
    auto small = std::make_unique<char[]>(MiB);
    EXPECT_GE(window.peak(), MiB);
    EXPECT_LT(window.peak(), 2 * MiB);
}

}
