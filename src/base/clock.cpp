#include "base/clock.h"

#include <atomic>

namespace base {

std::uint64_t unix_ms(std::chrono::system_clock::time_point when)
{
    auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

#ifdef TOLLENBROOK_TEST_HOOKS
namespace {
    std::atomic<std::int64_t> clock_offset_ms { 0 };
}

void set_clock_offset_for_tests(std::int64_t offset_ms) { clock_offset_ms.store(offset_ms); }

std::uint64_t now_ms()
{
    return unix_ms(std::chrono::system_clock::now() + std::chrono::milliseconds(clock_offset_ms.load()));
}
#else
std::uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }
#endif

}
