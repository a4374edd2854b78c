// Any file name in the screenshot folder either reads as no position or as one whose figures are
// finite and in range and which keeps the name it came from.

#include "runtime/screenshot_name.h"

#include "fuzz_check.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view name(reinterpret_cast<const char*>(data), size);
    if (auto position = runtime::parse_screenshot_name(name, 1'715'979'780'000)) {
        for (double coordinate : { position->x, position->y, position->z })
            check(std::isfinite(coordinate) && std::fabs(coordinate) <= 1'000'000.0);
        if (position->heading)
            check(*position->heading >= 0.0 && *position->heading <= 360.0);
        check(position->filename == name && position->observedAt == 1'715'979'780'000);
    }
    if (auto quaternion = runtime::parse_quaternion(name)) {
        for (double part : *quaternion)
            check(std::isfinite(part));
    }
    return 0;
}
