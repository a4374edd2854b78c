#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace base {

// Inflates one gzip member. Fails on damaged or cut-short data and on output of more than `limit`
// bytes (it inflates at most one byte past the limit); the error is zlib's text.
Result<std::vector<std::uint8_t>> inflate_gzip(
    std::span<const std::uint8_t> compressed, std::size_t limit = std::numeric_limits<std::size_t>::max());

}
