#pragma once

// Where the card window goes: beside the scanned item, covering neither the item nor a small gap
// around it, inside the part of the game that its monitor shows. Boxes are [left, top, right,
// bottom] in client-relative pixels.

#include "platform/desktop.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace scanner {

using Box = std::array<std::int64_t, 4>;

struct WorkArea {
    platform::Point position;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The card's position for a card of `size` against the anchor and the item (when it has an area).
platform::Point overlay_position(Box clip, platform::Point anchor, std::optional<Box> item,
    std::array<std::int64_t, 2> size, std::int64_t gap);

// The part of the client area inside a work area (that of the monitor nearest to the card's
// anchor); the whole client area when that part is empty or no monitor is known.
Box visible_client(const platform::GameRect& client, std::optional<WorkArea> work_area);

// Rounds halves away from zero.
std::int64_t scaled(double value, double scale);

}
