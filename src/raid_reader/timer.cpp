#include "raid_reader/timer.h"

#include "base/embedded.h"
#include "base/json_value.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

TB_DECLARE_EMBEDDED(raid_reader_digit_templates);

namespace raid_reader {

namespace {

    constexpr double kFarthestMatch = 0.29;
    constexpr double kClearMargin = 0.035;

    struct Segment {
        std::uint32_t x0, x1, y0, y1;
    };

    // The area in which pixels take part: away from the band's left start, right edge, top and
    // bottom, where panel borders and neighbouring widgets would otherwise count as ink.
    struct Area {
        std::span<const std::uint8_t> pixels;
        std::uint32_t width;
        std::uint32_t x0;
        std::uint32_t row_limit;

        bool ink(std::uint32_t c, std::uint32_t r) const
        {
            if (c < x0 + 3 || c + 8 >= width || r < 5 || r + 3 >= row_limit)
                return false;
            return is_timer_ink(pixels.data() + (std::size_t { r } * width + c) * 4);
        }

        std::uint32_t row_ink(std::uint32_t r) const
        {
            std::uint32_t count = 0;
            for (std::uint32_t c = x0; c < width; ++c)
                count += ink(c, r) ? 1 : 0;
            return count;
        }
    };

    std::optional<int> recognise_digit(const Area& area, const Segment& s)
    {
        std::uint32_t j = s.x1 - s.x0 + 1;
        std::uint32_t k = s.y1 - s.y0 + 1;
        std::array<std::uint8_t, kTemplateSize> sample {};
        for (std::uint32_t i = 0; i < kTemplateRows; ++i) {
            std::uint32_t row = std::min(s.y1, s.y0 + (i * k + k / 2) / 24);
            for (std::uint32_t n = 0; n < kTemplateColumns; ++n) {
                std::uint32_t column = std::min(s.x1, s.x0 + (j / 2 + n * j) / 16);
                sample[i * kTemplateColumns + n] = area.ink(column, row) ? 255 : 0;
            }
        }
        const auto& templates = digit_templates();
        std::array<std::pair<double, int>, 10> distances {};
        for (int d = 0; d < 10; ++d) {
            std::uint64_t sum = 0;
            for (std::size_t v = 0; v < kTemplateSize; ++v)
                sum += static_cast<std::uint64_t>(std::abs(int { sample[v] } - int { templates[d][v] }));
            distances[d] = { static_cast<double>(sum) / 97920.0, d };
        }
        std::ranges::stable_sort(distances, [](const auto& a, const auto& b) { return a.first < b.first; });
        if (distances[0].first > kFarthestMatch || distances[1].first - distances[0].first < kClearMargin)
            return std::nullopt;
        return distances[0].second;
    }

}

std::optional<std::array<DigitTemplate, 10>> parse_digit_templates(std::string_view text)
{
    auto document = base::json::Value::parse(text, nullptr, false);
    if (!document.is_array() || document.size() != 10)
        return std::nullopt;
    std::array<DigitTemplate, 10> templates {};
    for (std::size_t d = 0; d < 10; ++d) {
        const auto& values = document[d];
        if (!values.is_array() || values.size() != kTemplateSize)
            return std::nullopt;
        for (std::size_t v = 0; v < kTemplateSize; ++v) {
            if (!values[v].is_number_unsigned() || values[v].get<std::uint64_t>() > 255)
                return std::nullopt;
            templates[d][v] = static_cast<std::uint8_t>(values[v].get<std::uint64_t>());
        }
    }
    return templates;
}

const std::array<DigitTemplate, 10>& digit_templates()
{
    static const std::array<DigitTemplate, 10> templates = [] {
        auto parsed = parse_digit_templates(
            base::embedded_text(raid_reader_digit_templates, raid_reader_digit_templates_size));
        if (!parsed) {
            // The table is part of the program; a broken one is a build fault.
            std::fputs("The built-in digit templates are malformed\n", stderr);
            std::abort();
        }
        return *parsed;
    }();
    return templates;
}

std::optional<std::uint32_t> read_timer(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t x0, std::uint32_t row_limit)
{
    if (width == 0 || row_limit == 0 || x0 >= width)
        return std::nullopt;
    std::uint32_t rows = static_cast<std::uint32_t>(pixels.size() / (std::size_t { width } * 4));
    row_limit = std::min(row_limit, rows);
    Area area { pixels, width, x0, row_limit };

    // The timer line: the first row with some ink, down to the first row with almost none.
    std::optional<std::uint32_t> top;
    for (std::uint32_t r = 0; r < row_limit; ++r) {
        if (area.row_ink(r) > 4) {
            top = r;
            break;
        }
    }
    if (!top)
        return std::nullopt;
    std::uint32_t bottom = *top + 1;
    while (bottom < row_limit && bottom + 3 < row_limit && area.row_ink(bottom) > 2)
        ++bottom;

    std::vector<Segment> segments;
    bool open = false;
    for (std::uint32_t c = x0; c < width; ++c) {
        std::optional<std::uint32_t> first, last;
        for (std::uint32_t r = *top; r < bottom; ++r) {
            if (area.ink(c, r)) {
                if (!first)
                    first = r;
                last = r;
            }
        }
        if (!first) {
            open = false;
            continue;
        }
        if (open && segments.back().x1 + 1 == c) {
            Segment& s = segments.back();
            s.x1 = c;
            s.y0 = std::min(s.y0, *first);
            s.y1 = std::max(s.y1, *last);
        } else {
            segments.push_back({ c, c, *first, *last });
            open = true;
        }
    }

    std::optional<std::uint32_t> reference;
    for (const auto& s : segments)
        if (s.x1 - s.x0 >= 5)
            reference = std::max(reference.value_or(0), s.y1 - s.y0 + 1);
    if (!reference)
        return std::nullopt;
    const std::uint32_t g = *reference;

    std::string pattern;
    std::vector<int> digits;
    for (const auto& s : segments) {
        std::uint32_t j = s.x1 - s.x0 + 1;
        std::uint32_t k = s.y1 - s.y0 + 1;
        // A colon's dots are a little shorter than the digits; at small type its antialiased top
        // row rounds it up to four fifths of them, so one row is allowed for that edge.
        if (10 * (k - 1) < 8 * g) {
            if (3 * j < g && 4 * k >= g)
                pattern += ':';
            continue;
        }
        if (!(5 * j >= k && k >= 10 && k >= j))
            continue;
        auto digit = recognise_digit(area, s);
        if (!digit)
            return std::nullopt;
        pattern += 'd';
        digits.push_back(*digit);
    }
    if (pattern != "d:dd:dd" || digits.size() != 5)
        return std::nullopt;
    if (digits[0] > 2 || digits[1] > 5 || digits[3] > 5)
        return std::nullopt;
    return static_cast<std::uint32_t>(
        digits[0] * 3600 + digits[1] * 600 + digits[2] * 60 + digits[3] * 10 + digits[4]);
}

}
