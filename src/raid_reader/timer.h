#pragma once

// The raid timer (h:mm:ss) read from the panel's top band with digit templates rather than the
// OCR model: glyphs are cut by columns, colons told from digits by their size, and each digit
// compared with ten built-in 16 x 24 templates. Anything unsure gives no value.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace raid_reader {

inline constexpr std::size_t kTemplateColumns = 16;
inline constexpr std::size_t kTemplateRows = 24;
inline constexpr std::size_t kTemplateSize = kTemplateColumns * kTemplateRows;

using DigitTemplate = std::array<std::uint8_t, kTemplateSize>;

// The seconds shown, or nothing. `pixels` is BGRA with rows `width` pixels wide; `x0` is the first
// column to look at and `row_limit` the number of rows (at most the buffer's).
std::optional<std::uint32_t> read_timer(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t x0, std::uint32_t row_limit);

// The ten built-in templates, parsed once on first use.
const std::array<DigitTemplate, 10>& digit_templates();

// Reads a template document: an array of exactly ten arrays of 384 integers 0..255.
std::optional<std::array<DigitTemplate, 10>> parse_digit_templates(std::string_view text);

// Whether a BGRA pixel counts as glyph ink: bright and grey, or red.
inline bool is_timer_ink(const std::uint8_t* p)
{
    int b = p[0], g = p[1], r = p[2];
    int max = std::max({ b, g, r });
    int min = std::min({ b, g, r });
    return max >= 111 && (max - min < 75 || (g < 128 && r > 2 * g));
}

}
