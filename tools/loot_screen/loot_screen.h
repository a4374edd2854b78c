#pragma once

// Draws synthetic end-of-raid inventory screenshots for tests and benchmarks of loot recognition:
// a dark screen with the header words, the gear panel's equipment slots, an inventory grid of
// item boxes with synthetic icons, short-name labels, stack counts and found-in-raid marks.

#include "loot_screen/icon.h"
#include "raid_screen/raid_screen.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace loot_screen {

enum class MarkColour { None, Amber, White };

enum class ScreenKind {
    Stash, // "STASH" in the header, "GEAR" over the panel
    StashBack, // only "BACK" in the header
    StashPockets, // "STASH" in the header, no "GEAR"; `probe_word` over the panel at `word_x`
    RaidEnded, // "RAID ENDED" over the middle
    ScavTransfer, // "SCAV LOOT TRANSFER" over the middle
    Blank, // no words at all
};

// Where a mark stands in a box without a count, in units of a 64-pixel cell from the box's bottom
// right grid lines, and its size. With `samples` above 0 its centre may fall between pixels, as on
// a scaled screen, and each pixel takes the share of samples x samples points that the pattern
// covers (1: the nearest pattern cell, crisp; 4: edges blended into the icon).
struct MarkShape {
    double right = 10;
    double bottom = 9;
    double size = 7;
    int samples = 0;
};

struct GridItem {
    std::string id;
    std::string label;
    std::uint32_t column = 0;
    std::uint32_t row = 0;
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    MarkColour mark = MarkColour::Amber;
    // Drawn at the bottom right ("60", "60/60"); none for most items.
    std::optional<std::string> count;
    Grain grain = Grain::Speckle;
    // Lying on its side: `columns` and `rows` are the box as drawn.
    bool turned = false;
    MarkShape mark_shape;
    // The mark where an item without a count has it, over the count, instead of above it.
    bool mark_over_count = false;
    // A speck shaped like a mark but smaller than the screen's marks, left of the count in the
    // strip it is read from, as a count's digit can look to the mark finder; only with a count.
    MarkColour count_speck = MarkColour::None;
};

// An equipment slot with its title above it and, optionally, an item in it.
struct SlotItem {
    std::string title; // as printed: "ON SLING", "BACKPACK" ...
    std::uint32_t columns = 5;
    std::uint32_t rows = 2;
    std::string id;
    std::string label;
    MarkColour mark = MarkColour::Amber;
    MarkShape mark_shape;
};

// The font files screens are drawn in (`raid_screen::font_file`): the game's own look first, then
// two other sans faces, so that the reading is not fitted to one font's shapes.
inline constexpr std::string_view kGameFont = "DejaVuSansCondensed-Bold.ttf";
inline constexpr std::array<std::string_view, 3> kFonts { kGameFont, "LiberationSans-Bold.ttf",
    "NotoSans-Bold.ttf" };

// A display face with wide capitals, which the screens of `display_fixtures` are drawn in.
inline constexpr std::string_view kDisplayFont = "URWGothic-Demi.otf";

// A word's left edge and the top of its capitals, as fractions of the screen's width and height,
// and the height of its capitals as a fraction of the screen's height.
struct WordPlace {
    double x = 0.0;
    double y = 0.0;
    double cap = 0.015;
};

struct Screen {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    ScreenKind kind = ScreenKind::Stash;
    // Every word, label and count is drawn in it, with `spacing` pixels more after each character
    // than the face's own advance (less when negative: a display face's tight spacing).
    std::string font { kGameFont };
    int spacing = 0;
    // The left edge and the top of the panel word of StashPockets, as fractions of the width and
    // height, and the word.
    double word_x = 0.29;
    double word_y = 0.304;
    std::string probe_word = "POCKETS";
    // Where the header's stash or back word, the gear panel's word and the raid-end word stand
    // instead of where the game puts them.
    std::optional<WordPlace> header_place;
    std::optional<WordPlace> panel_place;
    std::string panel_word = "GEAR";
    std::optional<WordPlace> raid_place;
    // A line of other text over the raid-end screen's middle ("KILLED IN ACTION"), where the
    // raid-end word's crops read it too.
    std::string raid_line;
    WordPlace raid_line_place;
    std::vector<SlotItem> slots;
    std::vector<GridItem> items;
    // What a screenshot goes through on its way to the reader, in this order: passes of a 3 x 3
    // box blur (scaling), blockwise noise of this amplitude, and saving as a JPEG file of this
    // quality (0: saved without loss).
    unsigned blur = 0;
    unsigned noise = 0;
    int jpeg_quality = 0;
};

// The cell size the renderer draws at: the size nearest 64 per 1080 lines among those that the
// cell-size measurement tries.
std::uint32_t cell_size(std::uint32_t height);

raid_screen::Canvas render(const Screen& screen);

// Where `render` draws a grid item: the grid lines around it (its right and bottom lines included).
struct Lines {
    std::int64_t x0, y0, x1, y1;
};
Lines grid_lines(const Screen& screen, const GridItem& item);

// One item the analysis should report for a fixture.
struct ExpectedItem {
    std::string id; // empty for an unidentified item
    std::uint32_t count = 1;
};

// A rendered screen together with what reading it should give and why.
struct Fixture {
    std::string name;
    std::string reason;
    Screen screen;
    // In the order the analysis lists them (by id).
    std::vector<ExpectedItem> items;
    double crop_right = 0.0;
    // The analysis's error key instead of items.
    std::string error;
    // Items of `items` that the analysis is known to miss on this screen (all of an id's boxes or
    // some of them), said in `reason`: what is drawn stays in `items`, so a row that misses one
    // more than these still fails.
    std::vector<std::string> misses;
};

// The standard screens at one resolution, drawn in `font`: a stash screen and a raid-end screen
// with their items, a stash screen with only a back word, a scav transfer screen, a stash screen
// with a pistol and a helmet in their slots, stash screens whose only panel word is "POCKETS" at
// several places, and a screen without words.
std::vector<Fixture> fixtures(std::uint32_t width, std::uint32_t height, std::string_view font = kGameFont);

// The screens of `fixtures` with equipment slots (the stash and gear-slot screens) drawn in a
// display face a pixel tighter than its own spacing, with noise, and saved as JPEG: a restyled
// interface's screenshot as it reaches the reader.
std::vector<Fixture> display_fixtures(
    std::uint32_t width, std::uint32_t height, std::string_view font = kDisplayFont);

}
