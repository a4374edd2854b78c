#pragma once

// The text side of loot recognition: light text read through the OCR, item name labels and
// their lookup in the label index, weapon labels in weapon slots, stack counts and slot titles.

#include "gpu_ocr/gpu_ocr.h"
#include "loot_recognition/catalogue.h"
#include "loot_recognition/grid.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace loot_recognition {

// The text recogniser: a crop of a BGRA image and the least mean confidence; empty text when
// nothing was recognised or the recognition failed.
using Recognizer = std::function<std::string(const Image& image, const gpu_ocr::Crop& crop, float minimum)>;

enum class MatchKind { Exact, Prefix, Fuzzy };
int match_rank(MatchKind kind);

struct WeaponSlot {
    std::string title;
    Box box;
    double score = 0.0;
};

struct BoxLabel {
    std::vector<std::string> ids;
    std::string text;
    unsigned votes = 0;
};

using CropKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
using LabelCache = std::map<CropKey, std::array<std::string, 3>>;
using TitleCache = std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>,
    std::optional<std::string>>;

bool is_light_text(const std::uint8_t* bgr, std::uint8_t threshold);
// `raw_reading`, when given, holds the unbinarised reading of the crop once made: it is the same at
// every threshold, so readings of one crop at several thresholds share it.
std::string read_text(const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& crop,
    std::uint8_t threshold, bool from_right, std::optional<std::string>* raw_reading = nullptr);
// The light text of a crop (threshold 100) trimmed to its extent, a margin of half its height
// around it, and scaled to the row height the text model reads (area-averaged when it shrinks),
// so that a word is read alike wherever it stands in a wide crop and whatever the screen's
// resolution. Empty, without a reading, when the crop holds no light text.
std::string read_scaled_text(
    const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& crop, float minimum);
const std::array<std::string, 3>& read_label(
    LabelCache& cache, const Recognizer& ocr, const Image& image, const gpu_ocr::Crop& crop);
bool label_runs_to_edge(const Image& image, const gpu_ocr::Crop& crop);

// Exactly one character replaced, added or dropped.
bool one_edit_apart(std::string_view a, std::string_view b);
bool fuzzy_matches(std::string_view key, std::string_view text);
// Equal length, differing only where a key character was read as its look-alike.
bool look_alike(std::string_view key, std::string_view text);
std::pair<std::vector<LabelEntry>, MatchKind> lookup_label(
    const LabelIndex& index, std::string_view text, bool prefix_allowed);
// Entries of the keys that start with `text` and are `shortest` to `longest` characters longer.
std::vector<LabelEntry> prefix_matches(
    const LabelIndex& index, std::string_view text, std::size_t shortest = 1, std::size_t longest = 4);

std::expected<std::optional<BoxLabel>, std::string> read_box_label(const Recognizer& ocr, const Image& image,
    const Box& box, double cell, const LabelIndex& weapons, const StillCurrent& still_current);
std::optional<std::uint32_t> read_stack_count(
    const Recognizer& ocr, const Image& image, const Box& box, double scale, std::uint32_t limit);
// Whether a point lies in the lower right strip of a box that its stack count is read from.
bool in_stack_count_strip(const Box& box, double scale, std::uint64_t x, std::uint64_t y);
// Whether that strip shows a count: digits, or digits on both sides of one slash; a single digit
// only when read with high confidence. `mark` is the box's own mark when it is a true one (the
// size of the screen's marks): as a mark alone can read as digits, the count then needs light ink
// beside the mark's, and a single digit an item that stacks. Without it the mark found may be the
// count's own digits.
bool shows_stack_count(const Recognizer& ocr, const Image& image, const Box& box, double scale,
    const std::optional<Mark>& mark, bool stacks);
std::optional<std::string> read_slot_title(
    const Recognizer& ocr, const Image& image, const Box& box, double cell);
std::optional<std::string> slot_title(
    TitleCache& cache, const Recognizer& ocr, const Image& image, const Box& box, double cell);
bool is_weapon_title(std::string_view title);
std::expected<std::vector<WeaponSlot>, std::string> find_weapon_slots(const Recognizer& ocr,
    const Image& image, double cell, std::span<const Mark> marks, const StillCurrent& still_current);

}
