#include "base/hex.h"

namespace base {

std::string hex(std::span<const std::uint8_t> bytes, HexCase letters)
{
    const char* digits = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::string hex(std::string_view bytes, HexCase letters)
{
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), letters);
}

}
