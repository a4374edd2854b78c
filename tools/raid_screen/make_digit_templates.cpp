// Generates the raid timer's ten 16 x 24 digit templates from DejaVu Sans Condensed Bold (Debian's
// fonts-dejavu-core): every digit is drawn light on dark at a range of sizes, cut to its ink with
// the timer reader's own ink rule, sampled on the reader's 16 x 24 grid, and the samples of all
// sizes are averaged into grey levels. Writes the JSON array of ten arrays of 384 integers.
//
// Usage: make_digit_templates <out.json>

#include "raid_reader/timer.h"
#include "raid_screen/raid_screen.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr unsigned kSmallest = 14;
constexpr unsigned kLargest = 60;

// The sample of one glyph, as the reader takes it: 255 where the sampled pixel is ink.
bool sample_digit(unsigned pixel_size, char digit, raid_reader::DigitTemplate& sample)
{
    raid_screen::Font font(raid_screen::font_file("DejaVuSansCondensed-Bold.ttf"), pixel_size);
    if (!font)
        return false;
    raid_screen::Canvas canvas;
    canvas.width = pixel_size * 2;
    canvas.height = pixel_size * 2;
    canvas.bgra.assign(std::size_t(canvas.width) * canvas.height * 4, 0);
    for (std::size_t i = 3; i < canvas.bgra.size(); i += 4)
        canvas.bgra[i] = 255;
    font.draw(canvas, static_cast<int>(pixel_size) / 2, static_cast<int>(pixel_size * 3 / 2),
        std::string(1, digit), { 226, 226, 222 });
    auto ink = [&](std::uint32_t x, std::uint32_t y) {
        return raid_reader::is_timer_ink(&canvas.bgra[(std::size_t(y) * canvas.width + x) * 4]);
    };
    std::uint32_t x0 = canvas.width, x1 = 0, y0 = canvas.height, y1 = 0;
    for (std::uint32_t y = 0; y < canvas.height; ++y)
        for (std::uint32_t x = 0; x < canvas.width; ++x)
            if (ink(x, y)) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    if (x0 > x1)
        return false;
    std::uint32_t j = x1 - x0 + 1;
    std::uint32_t k = y1 - y0 + 1;
    for (std::uint32_t i = 0; i < raid_reader::kTemplateRows; ++i) {
        std::uint32_t row = std::min(y1, y0 + (i * k + k / 2) / 24);
        for (std::uint32_t n = 0; n < raid_reader::kTemplateColumns; ++n) {
            std::uint32_t column = std::min(x1, x0 + (j / 2 + n * j) / 16);
            sample[i * raid_reader::kTemplateColumns + n] = ink(column, row) ? 255 : 0;
        }
    }
    return true;
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_digit_templates <out.json>\n");
        return 2;
    }
    std::string out = "[\n";
    for (char digit = '0'; digit <= '9'; ++digit) {
        std::array<unsigned, raid_reader::kTemplateSize> sum {};
        unsigned count = 0;
        for (unsigned size = kSmallest; size <= kLargest; ++size) {
            raid_reader::DigitTemplate sample {};
            if (!sample_digit(size, digit, sample)) {
                std::fprintf(stderr, "digit %c could not be drawn at %u px\n", digit, size);
                return 1;
            }
            for (std::size_t v = 0; v < sample.size(); ++v)
                sum[v] += sample[v];
            ++count;
        }
        out += "[";
        for (std::size_t v = 0; v < sum.size(); ++v) {
            if (v > 0)
                out += ",";
            out += std::to_string((sum[v] + count / 2) / count);
        }
        out += digit == '9' ? "]\n" : "],\n";
    }
    out += "]\n";
    std::ofstream file(argv[1], std::ios::binary);
    file << out;
    return file.good() ? 0 : 1;
}
