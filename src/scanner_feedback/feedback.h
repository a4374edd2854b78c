#pragma once

// The verdict a user can send on one finished scan: the evidence built for it (a PNG crop of the
// captured frame and the scan's metadata) and its upload to the feedback service.

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "scanner/review.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace scanner_feedback {

using Json = base::json::Value;

// The largest crop PNG that goes with a verdict.
inline constexpr std::size_t kMaxImageBytes = 2'097'152;

struct Point {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
};

// [left, top, right, bottom] in frame pixels, right and bottom exclusive.
using Bounds = std::array<std::uint64_t, 4>;

// The evidence of one finished scan from its BGRA frame, the pointer, the recognised item's bounds
// when there are any, and the scanner's base metadata; nothing when no verdict can be offered.
std::optional<scanner::Feedback> evidence(std::span<const std::uint8_t> pixels, std::uint64_t width,
    std::uint64_t height, Point cursor, std::optional<Bounds> bounds, Json metadata);

// Sends the verdict "wrong" or "missed" with the evidence (POST "/submit"); the service's reply.
Result<Json> upload(const shell::AppHandle& app, const scanner::Feedback& feedback, std::string_view outcome);

// The scanner's review and feedback interface with the feedback half served here: `inner` keeps
// the recording of scans, evidence and upload come from this module. Install it over whatever
// review the program installed before.
std::shared_ptr<scanner::Review> with_feedback(
    const shell::AppHandle& app, std::shared_ptr<scanner::Review> inner);

}
