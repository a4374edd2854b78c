#pragma once

// Colour signatures of item icons: a 16 x 16 grid of mean colours over an item's box, the built-in
// reference table, and the choice between label candidates by their icons.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace loot_visual {

inline constexpr std::size_t kGrid = 16;
inline constexpr std::size_t kCells = kGrid * kGrid;
// Bytes of one stored reference: red, green and blue of every cell, row-major.
inline constexpr std::size_t kReferenceBytes = kCells * 3;

struct Box {
    std::uint64_t left = 0;
    std::uint64_t top = 0;
    std::uint64_t right = 0;
    std::uint64_t bottom = 0;
};

// A BGRA image, rows packed, top row first.
struct ImageView {
    std::span<const std::uint8_t> pixels;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct Rgb {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
};

using IconSignature = std::array<Rgb, kCells>;

struct ColorFeatures {
    double chroma_red = 0.0;
    double chroma_green = 0.0;
    double chroma_blue = 0.0;
    double saturation = 0.0;
    double contrast = 0.0;
    double luminance = 0.0;
};

// Item id to its stored references; loaded once per process, empty when the table is damaged.
const std::map<std::string, std::vector<std::uint8_t>>& signature_table();
// Parses an inflated table; a damaged one gives an empty map.
std::map<std::string, std::vector<std::uint8_t>> parse_signature_table(std::span<const std::uint8_t> json);

std::optional<IconSignature> icon_signature(const ImageView& image, const Box& box);
std::vector<IconSignature> box_signatures(const ImageView& image, const Box& box);
bool has_detail(const IconSignature& signature);
bool has_icon(const ImageView& image, const Box& box);
double signature_distance(
    const IconSignature& signature, std::span<const std::uint8_t> reference, bool rotated);

// Cell (row, column) of the first reference.
Rgb reference_cell(std::span<const std::uint8_t> reference, std::size_t row, std::size_t column);
// The first reference of `reference` as a grid, turned by 90 degrees when `rotated`.
IconSignature reference_grid(std::span<const std::uint8_t> reference, bool rotated);
Rgb background(const IconSignature& grid);
double trimmed_mean(std::vector<double> values);
ColorFeatures color_features(const IconSignature& grid, std::span<const std::size_t> cells);
std::vector<std::size_t> foreground_cells(
    std::span<const IconSignature> grids, std::span<const Rgb> backgrounds);
double feature_distance(const ColorFeatures& a, const ColorFeatures& b);

// Picks one of two or more candidate ids by the icon in `box`, or none when the icons do not decide.
std::optional<std::string> best_match(
    const ImageView& image, const Box& box, std::span<const std::string> candidates);
// The same against a given table (tests hand in their own).
std::optional<std::string> best_match(const ImageView& image, const Box& box,
    std::span<const std::string> candidates, const std::map<std::string, std::vector<std::uint8_t>>& table);

}
