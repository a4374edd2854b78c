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
    std::uint32_t y1, std::string_view id, unsigned appearance)
{
    x1 = std::min(x1, canvas.width);
    y1 = std::min(y1, canvas.height);
    if (x0 >= x1 || y0 >= y1)
        return;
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
            std::array<int, 3> colour { 20, 20, 20 };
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
