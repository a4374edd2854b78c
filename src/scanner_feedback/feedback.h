#pragma once

// The verdict a user can send on one finished scan: the evidence built for it (a PNG crop of the
// captured frame and the scan's metadata) and its upload to the feedback service.

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace shell {
class AppHandle;
}

namespace scanner_feedback {

using Json = base::json::Value;

// The largest crop PNG that goes with a verdict.
inline constexpr std::size_t kMaxImageBytes = 2'097'152;

struct Feedback {
    std::string id; // version-4 UUID, lower-case hyphenated: the report's identity at the service
    bool submitted = false;
    std::shared_ptr<const std::string> image; // PNG bytes
    Json metadata; // an object
    // The outcome of the first upload attempt; copies of one feedback share it, so a retry cannot
    // change the verdict.
    std::shared_ptr<base::Guarded<std::optional<std::string>>> first_outcome;

    // How the windows see it: {"id", "submitted"}.
    Json to_view() const;
};

struct Point {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
};

// [left, top, right, bottom] in frame pixels, right and bottom exclusive.
using Bounds = std::array<std::uint64_t, 4>;

// The evidence of one finished scan from its BGRA frame, the pointer, the recognised item's bounds
// when there are any, and the scanner's base metadata; nothing when no verdict can be offered.
std::optional<Feedback> evidence(std::span<const std::uint8_t> pixels, std::uint64_t width,
    std::uint64_t height, Point cursor, std::optional<Bounds> bounds, Json metadata);

// Sends the verdict "wrong" or "missed" with the evidence (POST "/submit"); the service's reply.
Result<Json> upload(const shell::AppHandle& app, const Feedback& feedback, const std::string& outcome);

// The whole submission after the scanner's own checks: the upload, then `mark` (which sets
// `submitted` on every card holding this feedback's id, under the scanner's lock), then the reply
// sent to every window as "scanner-feedback-quota".
Result<Json> submit(const shell::AppHandle& app, const Feedback& feedback, const std::string& outcome,
    const std::function<Result<void>(const std::string& id)>& mark);

}
