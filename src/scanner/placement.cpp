#include "scanner/placement.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace scanner {

namespace {

    std::int64_t overlap(const Box& a, const Box& b)
    {
        auto width = std::max<std::int64_t>(std::min(a[2], b[2]) - std::max(a[0], b[0]), 0);
        auto height = std::max<std::int64_t>(std::min(a[3], b[3]) - std::max(a[1], b[1]), 0);
        return width * height;
    }

    // How far the anchor lies outside the card's span along one axis.
    std::int64_t distance(std::int64_t anchor, std::int64_t start, std::int64_t length)
    {
        if (anchor < start)
            return start - anchor;
        return std::max<std::int64_t>(anchor - start - length, 0);
    }

}

platform::Point overlay_position(Box clip, platform::Point anchor, std::optional<Box> item,
    std::array<std::int64_t, 2> size, std::int64_t gap)
{
    const std::int64_t ax = anchor.x;
    const std::int64_t ay = anchor.y;
    const auto [w, h] = size;
    Box target
        = item && (*item)[2] > (*item)[0] && (*item)[3] > (*item)[1] ? *item : Box { ax, ay, ax + 1, ay + 1 };
    const std::int64_t left = clip[0] + 4;
    const std::int64_t top = clip[1] + 4;
    const std::int64_t right = std::max(clip[2] - w - 4, left);
    const std::int64_t bottom = std::max(clip[3] - h - 4, top);
    const Box guarded { target[0] - gap, target[1] - gap, target[2] + gap, target[3] + gap };

    const std::array<std::int64_t, 6> xs { target[2] + gap, target[0] - w - gap, ax + gap, ax - w - gap, left,
        right };
    const std::array<std::int64_t, 8> ys { ay - 2 * gap, ay + gap, ay - h - gap, ay - h / 2,
        target[1] - h - gap, target[3] + gap, top, bottom };

    using Score = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    std::optional<Score> best;
    platform::Point chosen;
    for (auto x_wanted : xs) {
        for (auto y_wanted : ys) {
            auto x = std::clamp(x_wanted, left, right);
            auto y = std::clamp(y_wanted, top, bottom);
            Box card { x, y, x + w, y + h };
            auto dx = distance(ax, x, w);
            auto dy = distance(ay, y, h);
            Score score { overlap(card, target), overlap(card, guarded), dx * dx + dy * dy,
                (ax - x) * (ax - x) + (ay - y) * (ay - y) };
            if (!best || score < *best) {
                best = score;
                chosen = { static_cast<std::int32_t>(x), static_cast<std::int32_t>(y) };
            }
        }
    }
    return chosen;
}

Box visible_client(const platform::GameRect& client, std::optional<WorkArea> work_area)
{
    Box whole { 0, 0, client.width, client.height };
    if (!work_area)
        return whole;
    const std::int64_t cx = client.x;
    const std::int64_t cy = client.y;
    Box part { std::max<std::int64_t>(work_area->position.x - cx, 0),
        std::max<std::int64_t>(work_area->position.y - cy, 0),
        std::min<std::int64_t>(work_area->position.x + work_area->width - cx, client.width),
        std::min<std::int64_t>(work_area->position.y + work_area->height - cy, client.height) };
    if (part[2] > part[0] && part[3] > part[1])
        return part;
    return whole;
}

std::int64_t scaled(double value, double scale)
{
    return static_cast<std::int64_t>(std::round(value * scale));
}

}
