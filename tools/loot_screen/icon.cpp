#include "loot_screen/icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace loot_screen {

namespace {

    std::uint64_t fnv1a(std::string_view text)
    {
        std::uint64_t hash = 1469598103934665603ULL;
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
        return hash;
    }

    struct Random {
        std::uint64_t state;
        std::uint32_t next()
        {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return std::uint32_t(state >> 33);
        }
        double unit() { return next() / double(1U << 31); }
    };

    // Saturated hues only: every colour keeps one channel low, so icons never read as light text
    // and never as the amber of the found-in-raid mark.
    constexpr std::array<std::array<int, 3>, 8> kPalette { { { 200, 55, 40 }, { 40, 95, 205 },
        { 40, 180, 70 }, { 150, 40, 190 }, { 30, 165, 190 }, { 205, 40, 150 }, { 90, 40, 200 },
        { 35, 140, 120 } } };

    // Darker than light text and not grey enough to pass for it.
    constexpr std::array<int, 3> kBorder { 40, 46, 52 };

    constexpr std::array<int, 3> kSpeck { 100, 72, 36 };
    constexpr std::array<int, 3> kGround { 14, 14, 14 };

    std::uint64_t mix(std::uint64_t value)
    {
        value += 0x9E3779B97F4A7C15ULL;
        value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
        value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
        return value ^ (value >> 31);
    }

    // Whether the ground pixel at (x, y) of the box is a speck: half of them are, whatever the
    // grain, so that a cell's mean colour and with it the item's signature stay the same.
    bool speck(std::uint64_t x, std::uint64_t y, Grain grain)
    {
        if (grain == Grain::Columns)
            std::swap(x, y);
        if (grain != Grain::Speckle) {
            // Streaks of 2 to 7 pixels, their joints shifted from one line to the next.
            const std::uint64_t length = 2 + mix(y) % 6;
            x = (x + mix(y ^ 0x5bd1e995ULL) % length) / length;
        }
        return (mix(x << 32 | y) >> 63) == 0;
    }

    void put(raid_screen::Canvas& canvas, std::uint32_t x, std::uint32_t y, int red, int green, int blue)
    {
        std::uint8_t* p = canvas.bgra.data() + (std::size_t { y } * canvas.width + x) * 4;
        p[0] = std::uint8_t(std::clamp(blue, 0, 255));
        p[1] = std::uint8_t(std::clamp(green, 0, 255));
        p[2] = std::uint8_t(std::clamp(red, 0, 255));
        p[3] = 255;
    }

}

void paint_icon(raid_screen::Canvas& canvas, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
    std::uint32_t y1, std::string_view id, unsigned appearance, bool counted, double cell, Grain grain,
    bool turned)
{
    x1 = std::min(x1, canvas.width);
    y1 = std::min(y1, canvas.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    if (turned) {
        // Drawn upright on a canvas of the turned size, then turned into place: the upright
        // picture's row r becomes the box's column w - 1 - r.
        const std::uint32_t w = x1 - x0, h = y1 - y0;
        raid_screen::Canvas upright { h, w, std::vector<std::uint8_t>(std::size_t { w } * h * 4) };
        paint_icon(upright, 0, 0, h, w, id, appearance, false, cell, grain, false);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* from = upright.bgra.data() + (std::size_t { w - 1 - x } * h + y) * 4;
                std::copy_n(
                    from, 4, canvas.bgra.data() + (std::size_t { y0 + y } * canvas.width + x0 + x) * 4);
            }
        // The count strip lies at the bottom right of the box as it stands.
        if (counted)
            for (std::uint32_t y = y0 + 1; y + 1 < y1; ++y)
                for (std::uint32_t x = x0 + 1; x + 1 < x1; ++x)
                    if (double(x1 - 1 - x) < 0.62 * w && double(y1 - 1 - y) < 0.34 * cell)
                        put(canvas, x, y, kGround[0], kGround[1], kGround[2]);
        return;
    }
    // The two Bars A-2607 knives look alike in the game; their drawn icons are the same too.
    if (id == "57e26ea924597715ca604a09")
        id = "57e26fc7245977162a14b800";
    Random random { fnv1a(id) };
    struct Shape {
        double cx, cy, rx, ry;
        bool ellipse;
        std::array<int, 3> colour;
    };
    std::array<Shape, 3> shapes {};
    for (auto& shape : shapes) {
        // Ellipses that stay inside the picture area: straight or clipped edges inside a box would
        // pass for grid lines.
        shape.cx = 0.3 + 0.4 * random.unit();
        shape.cy = 0.42 + 0.16 * random.unit();
        shape.rx = 0.08 + (std::min({ 0.2, shape.cx - 0.15, 0.85 - shape.cx }) - 0.08) * random.unit();
        shape.ry = 0.08 + (std::min({ 0.14, shape.cy - 0.3, 0.72 - shape.cy }) - 0.08) * random.unit();
        shape.ellipse = true;
        shape.colour = kPalette[random.next() % kPalette.size()];
        for (int& channel : shape.colour)
            channel += int(random.next() % 31) - 15;
    }
    // The second look: the picture shifted a little and slightly darker.
    double shift = appearance == 0 ? 0.0 : 0.03;
    double shade = appearance == 0 ? 1.0 : 0.9;
    double w = x1 - x0, h = y1 - y0;
    for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
            bool border = x == x0 || y == y0 || x + 1 == x1 || y + 1 == y1;
            if (border) {
                put(canvas, x, y, kBorder[0], kBorder[1], kBorder[2]);
                continue;
            }
            double u = (x - x0 + 0.5) / w - shift, v = (y - y0 + 0.5) / h - shift;
            std::array<int, 3> colour = kGround;
            // A speckled ground, as busy as real icon art, so that no straight line inside a box
            // passes for a grid line; the strip where a stack count is printed stays plain.
            bool count_corner = counted && double(x1 - 1 - x) < 0.62 * w && double(y1 - 1 - y) < 0.34 * cell;
            if (!count_corner && speck(x - x0, y - y0, grain))
                colour = kSpeck;
            for (const auto& shape : shapes) {
                double dx = (u - shape.cx) / shape.rx, dy = (v - shape.cy) / shape.ry;
                bool inside
                    = shape.ellipse ? dx * dx + dy * dy <= 1.0 : std::abs(dx) <= 1.0 && std::abs(dy) <= 1.0;
                if (inside)
                    colour = { int(shape.colour[0] * shade), int(shape.colour[1] * shade),
                        int(shape.colour[2] * shade) };
            }
            put(canvas, x, y, colour[0], colour[1], colour[2]);
        }
    }
}

}
