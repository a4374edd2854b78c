// The screenshot side of icon signatures: the grid of mean colours, the detail test and the
// distance to a stored reference. The signature table generator runs this same code.

#include "loot_visual/loot_visual.h"

#include <algorithm>
#include <cmath>

namespace loot_visual {

namespace {

    // Bounds of grid row (or column) `u` of a side from `start` spanning `length` pixels.
    std::pair<std::uint64_t, std::uint64_t> cell_span(std::uint64_t start, std::uint64_t end, std::uint64_t u)
    {
        std::uint64_t length = end - start;
        std::uint64_t from = start + u * length / kGrid;
        std::uint64_t to = std::min(end, std::max(start + (u + 1) * length / kGrid, from + 1));
        return { from, to };
    }

    double brightness(const Rgb& cell) { return (cell.red + cell.green + cell.blue) / 3.0; }

    // Rows 4 to 11, columns 1 to 14, without the bottom-right corner where stack counts sit.
    bool in_compared_band(std::size_t row, std::size_t column)
    {
        if (row < 4 || row > 11 || column < 1 || column > 14)
            return false;
        return !(row >= 8 && column >= 11);
    }

}

Rgb reference_cell(std::span<const std::uint8_t> reference, std::size_t row, std::size_t column)
{
    std::size_t at = (kGrid * row + column) * 3;
    return { double(reference[at]), double(reference[at + 1]), double(reference[at + 2]) };
}

std::optional<IconSignature> icon_signature(const ImageView& image, const Box& box)
{
    if (!(box.left < box.right && box.top < box.bottom && box.right <= image.width
            && box.bottom <= image.height))
        return std::nullopt;
    if (image.pixels.size() / 4 / image.width < image.height)
        return std::nullopt;
    IconSignature grid {};
    for (std::uint64_t u = 0; u < kGrid; ++u) {
        auto [y0, y1] = cell_span(box.top, box.bottom, u);
        for (std::uint64_t v = 0; v < kGrid; ++v) {
            auto [x0, x1] = cell_span(box.left, box.right, v);
            double red = 0.0, green = 0.0, blue = 0.0;
            for (std::uint64_t y = y0; y < y1; ++y) {
                const std::uint8_t* p = image.pixels.data() + (y * image.width + x0) * 4;
                for (std::uint64_t x = x0; x < x1; ++x, p += 4) {
                    blue += p[0];
                    green += p[1];
                    red += p[2];
                }
            }
            double n = double((y1 - y0) * (x1 - x0));
            grid[u * kGrid + v] = { red / n, green / n, blue / n };
        }
    }
    return grid;
}

std::vector<IconSignature> box_signatures(const ImageView& image, const Box& box)
{
    std::vector<IconSignature> out;
    if (box.right <= box.left || box.bottom <= box.top)
        return out;
    std::uint64_t w = box.right - box.left, h = box.bottom - box.top;
    std::uint64_t f = std::max<std::uint64_t>(std::min(w, h) / 24, 1);
    if (auto whole = icon_signature(image, box))
        out.push_back(*whole);
    if (2 * f < w && 2 * f < h) {
        if (auto inset = icon_signature(image, { box.left + f, box.top + f, box.right - f, box.bottom - f }))
            out.push_back(*inset);
    }
    return out;
}

bool has_detail(const IconSignature& signature)
{
    std::vector<double> values;
    for (std::size_t row = 4; row <= 11; ++row)
        for (std::size_t column = 3; column <= 12; ++column)
            if (!(row >= 8 && column >= 11))
                values.push_back(brightness(signature[row * kGrid + column]));
    std::sort(values.begin(), values.end());
    std::size_t k = values.size();
    return values[9 * k / 10] - values[k / 10] >= 6.0;
}

bool has_icon(const ImageView& image, const Box& box)
{
    for (const auto& signature : box_signatures(image, box))
        if (has_detail(signature))
            return true;
    return false;
}

double signature_distance(
    const IconSignature& signature, std::span<const std::uint8_t> reference, bool rotated)
{
    if (reference.size() < kReferenceBytes)
        return std::numeric_limits<double>::quiet_NaN();
    struct Pair {
        const Rgb* s;
        Rgb r;
        double weight;
    };
    std::vector<Pair> pairs;
    pairs.reserve(96);
    double screen_sum = 0.0, reference_sum = 0.0;
    for (std::size_t j = 0; j < kGrid; ++j) {
        for (std::size_t k = 0; k < kGrid; ++k) {
            if (!in_compared_band(j, k))
                continue;
            Rgb r = rotated ? reference_cell(reference, 15 - k, j) : reference_cell(reference, j, k);
            double weight = brightness(r) > 48.0 ? 1.0 : 0.08;
            const Rgb& s = signature[j * kGrid + k];
            screen_sum += weight * (s.red + s.green + s.blue);
            reference_sum += weight * (r.red + r.green + r.blue);
            pairs.push_back({ &s, r, weight });
        }
    }
    double gain = std::clamp(screen_sum / std::max(reference_sum, 1.0), 0.45, 1.8);
    double total = 0.0, weights = 0.0;
    for (const auto& [s, r, weight] : pairs) {
        double s_sum = std::max(s->red + s->green + s->blue, 30.0);
        double r_sum = std::max(r.red + r.green + r.blue, 30.0);
        auto channel = [&](double sc, double rc) {
            return std::abs(sc - gain * rc) * 0.45 / 255.0 + std::abs(sc / s_sum - rc / r_sum) * 0.55;
        };
        double term = channel(s->red, r.red) + channel(s->green, r.green) + channel(s->blue, r.blue);
        total += weight * term;
        weights += 3.0 * weight;
    }
    return total / std::max(weights, 1.0);
}

}
