#pragma once

// Seeded random inventory screens for differential tests of loot recognition: every screen kind,
// 720 to 2160 lines at even and odd sizes, several fonts, catalogue items at their own sizes
// anywhere on the grid (at its edges and beside empty cells), on their side, in every grain, marks
// of both colours or none at several places, sizes and blends, stack counts with and without marks
// and with a mark-like speck beside them, labels that name several items, equipment slots, the
// header, panel and raid-end words at every place the analysis reads them (with other text beside
// the raid-end word), and light blur, noise and JPEG compression.

#include "loot_screen/loot_screen.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace loot_screen {

// An item of the catalogue as the generator may draw it.
struct CatalogueItem {
    std::string id;
    // The short name as printed.
    std::string label;
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    bool gun = false;
    bool wearable = false;
    bool ammo = false;
};

// The font files the generator draws in: the game's own look, other sans faces, a mono and serif
// faces, bold and regular.
inline constexpr std::array<std::string_view, 9> kRandomFonts { kGameFont, "LiberationSans-Bold.ttf",
    "NotoSans-Bold.ttf", "LiberationMono-Bold.ttf", "LiberationSerif-Bold.ttf", "NotoSerif-Bold.ttf",
    "DejaVuSans-Bold.ttf", "DejaVuSerif-Bold.ttf", "LiberationSans-Regular.ttf" };

struct RandomScreen {
    std::uint64_t seed = 0;
    Screen screen;
    // Passes of the box blur and the amplitude of the blockwise noise over the drawn screen.
    unsigned blur = 0;
    unsigned noise = 0;
    // Saved as a JPEG file of this quality after them (0: without loss).
    int jpeg_quality = 0;
    // A back word in the header of a stash screen, where `back_place` says.
    bool back_word = false;
    WordPlace back_place { 0.52, 0.045, 0.015 };
    // Every text drawn on the screen, as drawn (labels cut to their box, counts, slot titles and
    // the header words of its kind), in the screen's font.
    std::vector<std::string> texts;
};

// The same seed and catalogue give the same screen.
RandomScreen random_screen(std::uint64_t seed, std::span<const CatalogueItem> catalogue);

raid_screen::Canvas render(const RandomScreen& screen);

}
