#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

enum class HexCase { lower, upper };

// Two hexadecimal digits per byte, in order.
std::string hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
std::string hex(std::string_view bytes, HexCase letters = HexCase::lower);

}
