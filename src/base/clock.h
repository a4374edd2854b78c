#pragma once

#include <cstdint>

namespace base {

// Wall-clock milliseconds since 1970-01-01 UTC, rounded down; 0 while the clock stands before 1970.
std::uint64_t now_ms();

}

using base::now_ms;
