#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// Wall-clock milliseconds since 1970-01-01 UTC, rounded down; 0 while the clock stands before 1970.
std::uint64_t now_ms();

// The computation behind now_ms for a given instant, so its edges can be checked without moving
// the system clock.
std::uint64_t unix_ms(std::chrono::system_clock::time_point when);

}

using base::now_ms;
