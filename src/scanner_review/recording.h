#pragma once

// Recording of pointer scans for reviewers, as the item scanner calls it while reviewer access is
// unlocked: begin opens a record, image hands over the frame (its crop is stored as PNG by a worker
// thread), finish stores the end state, presented notes whether the card was shown. No step ever
// fails the scan: each does its work or nothing. After every change "scanner-review-changed" goes to
// every window.

#include "base/json.h"
#include "shell/app.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace scanner_review {

// The new record's id (a lower-case version-4 UUID), or nothing: access locked, recording off,
// storage full or the record limit reached, or the record could not be written.
std::optional<std::string> begin(const shell::AppHandle& app, const std::string& shortcut,
    const std::string& mode, const base::json::Value& config, const base::json::Value& trigger);

// Notes the frame in the record and starts the worker that stores the crop. `bgra` is the whole
// frame, width × height × 4 bytes; the crop box is left, top, right, bottom (exclusive). A call whose
// box or buffer does not fit the frame is ignored.
void image(const shell::AppHandle& app, const std::string& id, std::span<const std::uint8_t> bgra,
    std::uint64_t width, std::uint64_t height, std::uint64_t cursor_x, std::uint64_t cursor_y,
    std::uint64_t left, std::uint64_t top, std::uint64_t right, std::uint64_t bottom,
    const std::string& mode);

// The scan's end state: `result` with "elapsedMs" and "presented": false added.
void finish(const shell::AppHandle& app, const std::string& id, base::json::Value result);

// Sets "presented" and "presentationMs" in the record's result.
void presented(const shell::AppHandle& app, const std::string& id, bool visible);

// "scanner-review-changed" with a null payload to every window; a failure to emit is ignored.
void notify_changed(const shell::AppHandle& app);

// SHA-256 of the scan pipeline's source text, 64 lower-case hexadecimal digits, computed once.
const std::string& fingerprint();

// The crop of a BGRA frame as RGB rows (3 bytes a pixel), or nothing when the box or the buffer
// does not fit the frame (sizes whose product overflows included).
std::optional<std::vector<std::uint8_t>> crop_rgb(std::span<const std::uint8_t> bgra, std::uint64_t width,
    std::uint64_t height, std::uint64_t left, std::uint64_t top, std::uint64_t right, std::uint64_t bottom);

// An 8-bit RGB PNG of `rgb` (width × height × 3 bytes), or the encoder's message.
Result<std::string> encode_png(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height);

}
