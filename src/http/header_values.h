#pragma once

// Reading the values of response headers as the system's rules take them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// A header value is usable when every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool usable_header(std::string_view value);

// One optional '+' and one or more decimal digits whose value fits in 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

}
