#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Built-in blobs are linked in by tb_embed(); each has a trailing NUL that `size` leaves out.
#define TB_DECLARE_EMBEDDED(symbol)                                                                          \
    extern "C" const unsigned char symbol[];                                                                 \
    extern "C" const unsigned long symbol##_size

namespace base {

inline std::string_view embedded_text(const unsigned char* data, unsigned long size)
{
    return { reinterpret_cast<const char*>(data), static_cast<std::size_t>(size) };
}

inline std::span<const unsigned char> embedded_bytes(const unsigned char* data, unsigned long size)
{
    return { data, static_cast<std::size_t>(size) };
}

}
