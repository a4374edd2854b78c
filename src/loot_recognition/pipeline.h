#pragma once

// The steps of the screenshot analysis below its entry point, for tests and the benchmark that
// hand in decoded pixels or their own view of the recogniser.

#include "loot_recognition/analysis.h"
#include "loot_recognition/labels.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace loot_recognition {

// The two fetched parts of a decoded screenshot of width x height pixels: region A (the left
// 68 %, all rows) and region B (the top 16 % of the right half).
struct Screenshot {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> left;
    std::vector<std::uint8_t> header;

    std::uint64_t left_width() const { return 68 * width / 100; }
    std::uint64_t header_x() const { return width / 2; }
    std::uint64_t header_width() const { return width / 2; }
    std::uint64_t header_height() const { return 16 * height / 100; }
};

// Refuses images under 640 x 480 or over 40,000,000 pixels; every failure is "loot.failed".
std::expected<Screenshot, std::string> decode_screenshot(const std::filesystem::path& path);

// The process's OCR session behind a recogniser (created on first use), or "loot.gpuUnavailable".
std::expected<Recognizer, std::string> process_recognizer();

// What a box found by its label brings to the selection before the label is read: its outline
// score, whether it is a titled slot, its mark's score and its size in cells.
struct LabelBox {
    double outline = 0.0;
    bool titled = false;
    double mark_score = 0.0;
    std::uint64_t cells = 1;
};
// The box's score in the selection once its label read as kind, with support readings out of
// three agreeing and best_icon the least distance of its icon to an accepted item's.
double label_score(const LabelBox& box, MatchKind kind, unsigned support, double best_icon);
// The most label_score can give the box, whatever its label reads: boxes are read best first by
// it, so a bound under any score read would let a worse box take a better one's place.
double label_score_bound(const LabelBox& box);

std::expected<LootAnalysis, std::string> analyze_pixels(
    const Screenshot& screenshot, const Recognizer& ocr, const StillCurrent& still_current);

}
