#pragma once

// Synthetic item icons: a deterministic picture per item id, drawn the same way by the generator
// of the built-in signature table and by the fixture renderer. They are not the game's icons.

#include "raid_screen/raid_screen.h"

#include <cstdint>
#include <string_view>

namespace loot_screen {

// The speckled ground of an icon: independent pixels, or streaks a few pixels long that run along
// the rows or down the columns, as the lines of real icon art do.
enum class Grain { Speckle, Rows, Columns };

// Paints the item's box (dark background, cell border, the icon) into [x0, x1) x [y0, y1).
// Appearance 0 is the item's usual look, 1 a second look of the same icon. With a stack count the
// bottom strip where it is printed (`cell` pixels to a cell) is kept plain. A turned item lies on
// its side: its picture is the usual one turned by 90 degrees clockwise.
void paint_icon(raid_screen::Canvas& canvas, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
    std::uint32_t y1, std::string_view id, unsigned appearance = 0, bool counted = false, double cell = 64.0,
    Grain grain = Grain::Speckle, bool turned = false);

}
