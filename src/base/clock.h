#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// Wall-clock milliseconds since 1970-01-01 UTC, rounded down; 0 while the clock stands before 1970.
std::uint64_t now_ms();

#ifdef TOLLENBROOK_TEST_HOOKS
// Test builds: moves this process's wall clock (as now_ms reads it) by `offset_ms`, so a test run
// of the program can pass a cooldown without waiting for it.
void set_clock_offset_for_tests(std::int64_t offset_ms);
#endif

// The computation behind now_ms for a given instant, so its edges can be checked without moving
// the system clock.
std::uint64_t unix_ms(std::chrono::system_clock::time_point when);

}

using base::now_ms;
