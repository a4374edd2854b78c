#include "base/clock.h"

namespace base {

std::uint64_t unix_ms(std::chrono::system_clock::time_point when)
{
    auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

}
