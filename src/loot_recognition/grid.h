#pragma once

// Pixel measurements of the inventory grid: pixel classes, the found-in-raid mark finder, edge and
// line scores, the cell size, item box outlines and the geometric tests between boxes.

#include "loot_recognition/analysis.h"
#include "loot_recognition/catalogue.h"
#include "loot_visual/loot_visual.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace loot_recognition {

// a - b, or 0 when b is the larger.
inline std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

using Image = loot_visual::ImageView;
using Box = loot_visual::Box;

enum PixelClass : std::uint8_t {
    Other = 0,
    Neutral = 1,
    WarmHighlight = 2,
    // As a target of the mark finder: any class but Other.
    AnyLight = 3,
};

struct Mark {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t size = 0;
    double score = 0.0;
};

// Rounds half away from zero, as std::round does, without a library call: the searches round
// millions of sample positions. The whole part and the rest are exact below 2^52, and any larger
// double is whole already.
inline std::int64_t round_half(double value)
{
    auto whole = std::int64_t(value);
    const double rest = value - double(whole);
    if (rest >= 0.5)
        ++whole;
    else if (rest <= -0.5)
        --whole;
    return whole;
}
// Width, height and area of a box; 0 for an inverted box.
std::uint64_t box_area(const Box& box);

double luminance(const Image& image, std::int64_t x, std::int64_t y);
// Class of a pixel given as blue, green, red.
std::uint8_t pixel_class(const std::uint8_t* bgr);
std::vector<std::uint8_t> pixel_classes(const Image& image);
bool class_near(std::span<const std::uint8_t> classes, const Image& image, std::int64_t x, std::int64_t y,
    std::uint8_t target);

std::expected<std::vector<Mark>, std::string> find_fir_marks(const Image& image,
    std::span<const std::uint8_t> classes, double scale, const std::optional<Box>& search,
    const StillCurrent& still_current);
// The best template agreement of a centre for one size and target class (0 when the ring or the
// check stroke fail); exposed for its table test.
double mark_agreement(const Image& image, std::span<const std::uint8_t> classes, std::uint64_t x,
    std::uint64_t y, std::uint64_t size, std::uint8_t target, int mid);

// Whether a pixel lies on or within two pixels of the ink of a mark drawn at its centre and size.
bool in_mark_footprint(const Mark& mark, std::int64_t x, std::int64_t y);

double edge_score(
    const Image& image, std::uint64_t fixed, std::uint64_t start, std::uint64_t end, bool horizontal);
double box_score(const Image& image, const Box& box);
double horizontal_line_score(
    const Image& image, std::uint64_t row, std::uint64_t right, double cell, std::uint64_t expected);
std::uint64_t find_vertical_edge(const Image& image, std::uint64_t x, std::uint64_t y, double scale);
std::uint64_t refine_edge(const Image& image, std::uint64_t start, std::uint64_t from, std::uint64_t to,
    std::uint64_t radius, bool horizontal);
std::expected<double, std::string> measure_cell_size(
    const Image& image, std::span<const Mark> marks, const StillCurrent& still_current);
unsigned count_edge_columns(const Image& image, std::uint64_t left, std::uint64_t right,
    std::span<const unsigned> quarters, std::uint64_t row, std::uint64_t half_range);
std::uint64_t refine_line(
    const Image& image, std::uint64_t right, std::uint64_t predicted, double cell, double scale);
double box_outline_score(const Image& image, const Box& box);

struct PlacedBox {
    Box box;
    std::uint64_t mark_x = 0;
    std::uint64_t mark_y = 0;
};

bool overlaps_accepted(const PlacedBox& candidate, std::span<const PlacedBox> accepted, double cell);
// Share of the smaller box's area that two boxes have in common.
double overlap_share(const Box& a, const Box& b);
bool slot_taken_by_gun(
    const Box& slot, std::span<const std::pair<Box, std::string>> candidates, const IdSet& guns);
std::optional<std::size_t> matching_weapon_slot(
    const Box& candidate, std::span<const Box> slots, double cell);
// What holds_foreign_mark finds around each of the marks it is given, whichever box it is asked
// about: the box edges a mark lies in and their outline scores, worked out once per mark.
struct ForeignMarkCache {
    struct Edges {
        std::int64_t right = 0;
        std::array<std::int64_t, 2> bottoms {};
        std::array<std::optional<double>, 2> outlines;
    };
    std::vector<std::optional<Edges>> marks;
};
bool holds_foreign_mark(const Image& image, const Box& candidate, std::uint64_t mark_x, std::uint64_t mark_y,
    std::uint64_t label_height, std::span<const Mark> marks, double cell, ForeignMarkCache* cache = nullptr);
std::optional<Mark> best_mark_in_box(const Box& slot, std::span<const Mark> marks, double cell);

}
