#include "text_oracle.h"

#include "raid_screen/raid_screen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>

namespace text_oracle {

namespace {

    constexpr std::size_t kColumns = 24;
    constexpr std::size_t kRows = 10;

    // The coarse shape of a piece of ink: its ink share per column slice and per row slice, and
    // its width over its height. Alike for one word drawn at any size.
    struct Shape {
        std::array<double, kColumns> columns {};
        std::array<double, kRows> rows {};
        double aspect = 1.0;
    };

    double distance(const Shape& a, const Shape& b)
    {
        double d = 0.0;
        for (std::size_t i = 0; i < kColumns; ++i)
            d += std::abs(a.columns[i] - b.columns[i]) / kColumns;
        for (std::size_t i = 0; i < kRows; ++i)
            d += std::abs(a.rows[i] - b.rows[i]) / kRows;
        return d + 0.3 * std::abs(std::log(a.aspect / b.aspect));
    }

    // Ink of a mask (row-major, `width` wide) inside [x0, x1) x [y0, y1).
    struct Mask {
        std::vector<std::uint8_t> ink;
        std::size_t width = 0;
        std::size_t height = 0;
        bool at(std::size_t x, std::size_t y) const { return ink[y * width + x] != 0; }
    };

    Shape shape_of(const Mask& mask, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1)
    {
        Shape shape;
        const std::size_t w = x1 - x0, h = y1 - y0;
        shape.aspect = double(w) / double(h);
        auto slices = [](std::size_t length, std::size_t bins, std::size_t bin) {
            std::size_t from = bin * length / bins, to = std::max((bin + 1) * length / bins, from + 1);
            return std::pair { from, std::min(to, length) };
        };
        for (std::size_t bin = 0; bin < kColumns; ++bin) {
            auto [from, to] = slices(w, kColumns, bin);
            std::size_t count = 0;
            for (std::size_t x = from; x < to; ++x)
                for (std::size_t y = y0; y < y1; ++y)
                    count += mask.at(x0 + x, y);
            shape.columns[bin] = double(count) / double((to - from) * h);
        }
        for (std::size_t bin = 0; bin < kRows; ++bin) {
            auto [from, to] = slices(h, kRows, bin);
            std::size_t count = 0;
            for (std::size_t y = from; y < to; ++y)
                for (std::size_t x = x0; x < x1; ++x)
                    count += mask.at(x, y0 + y);
            shape.rows[bin] = double(count) / double((to - from) * w);
        }
        return shape;
    }

    std::uint64_t mixed(std::uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    double unit(std::uint64_t hash, std::uint64_t salt)
    {
        return double(mixed(hash + salt * 0x9E3779B97F4A7C15ULL) >> 11) / 9007199254740992.0;
    }

    // Characters the model takes for one another.
    constexpr std::array<std::pair<char, char>, 10> kConfusions { { { 'O', '0' }, { '0', 'O' }, { 'I', '1' },
        { '1', 'I' }, { 'l', '1' }, { 'S', '5' }, { '5', 'S' }, { 'B', '8' }, { '8', 'B' }, { 'G', '6' } } };

    struct Known {
        std::string text;
        Shape shape;
    };

    class Oracle {
    public:
        Oracle(const std::vector<std::string>& texts, const std::filesystem::path& font)
        {
            std::set<std::string> words;
            for (const auto& text : texts) {
                if (!text.empty())
                    words.insert(text);
                std::size_t at = 0;
                while (at < text.size()) {
                    std::size_t end = std::min(text.find(' ', at), text.size());
                    if (end > at)
                        words.insert(text.substr(at, end - at));
                    at = end + 1;
                }
            }
            for (char digit = '0'; digit <= '9'; ++digit)
                words.insert(std::string(1, digit));
            raid_screen::Font drawn(font, 48);
            for (const auto& word : words) {
                raid_screen::Canvas canvas { std::uint32_t(drawn.width(word) + 24), 96, {} };
                canvas.bgra.assign(std::size_t { canvas.width } * canvas.height * 4, 0);
                drawn.draw(canvas, 12, 68, word, { 255, 255, 255 });
                Mask mask { {}, canvas.width, canvas.height };
                for (std::size_t i = 0; i < canvas.bgra.size(); i += 4)
                    mask.ink.push_back(canvas.bgra[i] >= 128);
                std::size_t x0 = mask.width, y0 = mask.height, x1 = 0, y1 = 0;
                for (std::size_t y = 0; y < mask.height; ++y)
                    for (std::size_t x = 0; x < mask.width; ++x)
                        if (mask.at(x, y))
                            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1),
                            y1 = std::max(y1, y + 1);
                if (x0 < x1 && y0 < y1)
                    m_known.push_back({ word, shape_of(mask, x0, y0, x1, y1) });
            }
        }

        std::string read(const loot_recognition::Image& image, const gpu_ocr::Crop& crop, float minimum) const
        {
            if (crop.width == 0 || crop.height == 0 || std::uint64_t(crop.x) + crop.width > image.width
                || std::uint64_t(crop.y) + crop.height > image.height || m_known.empty())
                return {};
            // Light ink: grey to white, as the screen's text is drawn, or yellow to amber, as the
            // model reads a found-in-raid mark's strokes as much as white ones. The hash covers
            // every pixel.
            Mask mask { std::vector<std::uint8_t>(std::size_t { crop.width } * crop.height), crop.width,
                crop.height };
            std::uint64_t hash = 1469598103934665603ULL ^ (std::uint64_t { crop.width } << 32 | crop.height);
            std::size_t inked = 0;
            for (std::size_t y = 0; y < crop.height; ++y) {
                const std::uint8_t* p = image.pixels.data() + ((crop.y + y) * image.width + crop.x) * 4;
                for (std::size_t x = 0; x < crop.width; ++x, p += 4) {
                    hash = (hash
                               ^ (std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16))
                        * 1099511628211ULL;
                    const int low = std::min({ p[0], p[1], p[2] }), high = std::max({ p[0], p[1], p[2] });
                    const bool grey = low >= 128 && high - low < 70;
                    const bool warm = p[2] >= 128 && p[1] >= 100 && p[2] >= p[0] + 22 && p[1] >= p[0] + 12;
                    if (grey || warm) {
                        mask.ink[y * mask.width + x] = 1;
                        ++inked;
                    }
                }
            }
            if (inked < 6)
                return {};

            // The line of text: the run of inked rows (gaps of one row bridged) that holds most ink.
            std::vector<std::size_t> row_ink(mask.height, 0);
            for (std::size_t y = 0; y < mask.height; ++y)
                for (std::size_t x = 0; x < mask.width; ++x)
                    row_ink[y] += mask.at(x, y);
            std::size_t best_top = 0, best_bottom = 0, best_ink = 0;
            for (std::size_t y = 0; y < mask.height;) {
                if (row_ink[y] == 0) {
                    ++y;
                    continue;
                }
                std::size_t top = y, bottom = y + 1, ink = 0;
                while (bottom <= mask.height) {
                    if (bottom < mask.height && row_ink[bottom] > 0) {
                        ++bottom;
                    } else if (bottom + 1 < mask.height && row_ink[bottom + 1] > 0) {
                        bottom += 2;
                    } else {
                        break;
                    }
                }
                for (std::size_t r = top; r < bottom; ++r)
                    ink += row_ink[r];
                if (ink > best_ink)
                    best_top = top, best_bottom = bottom, best_ink = ink;
                y = bottom;
            }
            const std::size_t line = best_bottom - best_top;
            if (line < 4)
                return {};

            // Texts: inked columns of the line, split where a gap wider than most of its height
            // opens (a word space is narrower).
            const std::size_t gap = std::max<std::size_t>(3, 4 * line / 5);
            std::vector<bool> column_ink(mask.width, false);
            for (std::size_t x = 0; x < mask.width; ++x)
                for (std::size_t y = best_top; y < best_bottom && !column_ink[x]; ++y)
                    column_ink[x] = mask.at(x, y);
            std::vector<std::pair<std::size_t, std::size_t>> groups;
            for (std::size_t x = 0; x < mask.width; ++x) {
                if (!column_ink[x])
                    continue;
                if (!groups.empty() && x - groups.back().second <= gap)
                    groups.back().second = x + 1;
                else
                    groups.push_back({ x, x + 1 });
            }
            if (groups.empty() || groups.size() > 6)
                return {};

            std::string text;
            double confidence = 0.0, extent = 0.0, worst = 0.0;
            const Known* first_second = nullptr;
            for (auto [x0, x1] : groups) {
                std::size_t y0 = best_bottom, y1 = best_top;
                for (std::size_t y = best_top; y < best_bottom; ++y)
                    for (std::size_t x = x0; x < x1; ++x)
                        if (mask.at(x, y))
                            y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
                if (y1 <= y0 + 1)
                    return {};
                const Shape shape = shape_of(mask, x0, y0, x1, y1);
                const Known* nearest = nullptr;
                const Known* second = nullptr;
                double least = 1e9, next = 1e9;
                for (const auto& word : m_known) {
                    double d = distance(shape, word.shape);
                    if (d < least) {
                        second = nearest, next = least;
                        nearest = &word, least = d;
                    } else if (d < next) {
                        second = &word, next = d;
                    }
                }
                if (!first_second)
                    first_second = second;
                // A long text counts for more than a speck beside it.
                confidence += double(x1 - x0) * (1.0 - 0.7 * least);
                extent += double(x1 - x0);
                worst = std::max(worst, least);
                if (!text.empty())
                    text += ' ';
                text += nearest->text;
            }
            confidence = confidence / extent - 0.08 * unit(hash, 1);

            // Now and then a reading goes wrong, the more often the less its ink looks like what it
            // names: a look-alike character, a dropped one, or a neighbouring text.
            if (unit(hash, 2) < 0.01 + 0.2 * worst) {
                const double how = unit(hash, 3);
                const std::size_t at = std::size_t(unit(hash, 4) * double(text.size()));
                if (how < 0.4) {
                    bool swapped = false;
                    for (std::size_t i = 0; i < text.size() && !swapped; ++i) {
                        char& c = text[(at + i) % text.size()];
                        for (auto [from, to] : kConfusions)
                            if (c == from && !swapped)
                                c = to, swapped = true;
                    }
                    if (!swapped)
                        text.erase(at, 1);
                } else if (how < 0.75 || !first_second) {
                    text.erase(at, 1);
                } else {
                    text = first_second->text;
                }
            }
            return confidence >= minimum ? text : std::string();
        }

    private:
        std::vector<Known> m_known;
    };

}

loot_recognition::Recognizer recognizer(
    const std::vector<std::string>& texts, const std::filesystem::path& font)
{
    auto oracle = std::make_shared<const Oracle>(texts, font);
    return [oracle](const loot_recognition::Image& image, const gpu_ocr::Crop& crop, float minimum) {
        return oracle->read(image, crop, minimum);
    };
}

}
