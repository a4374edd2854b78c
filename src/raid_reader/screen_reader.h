#pragma once

// One game screenshot read into a ReaderStatus: the raid panel found by its coloured block, the
// timer read with digit templates, the exit rows located and recognised one by one by the OCR
// session, each row's state told by its colour, and the rows matched against the map's exits.
// A reading of an unchanged panel is served from the reuse cache with a fresh timer.

#include "base/result.h"
#include "gpu_ocr/gpu_ocr.h"
#include "model/map_pack.h"
#include "raid_reader/reader_status.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace raid_reader {

using Clock = std::chrono::steady_clock;

// Minimum mean confidence of a recognised exit row.
inline constexpr float kRowConfidence = 0.75F;

// Text recognition of single rows of a BGRA image; one owner, one thread at a time.
class RowSession {
public:
    virtual ~RowSession() = default;
    virtual Result<std::string> recognize(std::span<const std::uint8_t> pixels, std::uint32_t image_width,
        const gpu_ocr::Crop& crop, float minimum_confidence)
        = 0;
    // Ends the session's profiling; answers the profile file's name.
    virtual Result<std::string> end_profiling() = 0;
};

using SessionFactory = std::function<Result<std::unique_ptr<RowSession>>()>;

// Sessions of the built-in OCR model (gpu_ocr), in its 8-bit form.
Result<std::unique_ptr<RowSession>> ocr_session();
// The same in either form of the model.
Result<std::unique_ptr<RowSession>> ocr_session_at(gpu_ocr::Precision precision);

struct ReaderCache {
    std::string key;
    std::uint64_t fingerprint = 0;
    ReaderStatus reading;
};

// The reader's working state, owned by one thread.
struct ReaderState {
    std::unique_ptr<RowSession> session;
    // The last failed session creation or recognition; recognition waits 60 s after it.
    std::optional<Clock::time_point> lastFailure;
    std::optional<ReaderCache> cache;

    SessionFactory make_session = ocr_session;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Reads the screenshot at `path` against `exits` (an empty list matches nothing) for `character`.
// Fails with the decoder's text, the size-limit text, the cool-down text or the OCR's text; a
// failure leaves the cache as it was.
Result<ReaderStatus> read_screenshot(
    ReaderState& state, std::string_view path, std::span<const model::Poi> exits, std::string_view character);

inline constexpr std::string_view kCoolingDown = "GPU reader is cooling down after an error";

// Pieces of the reader that tests reach directly. Pixels are BGRA rows `width` wide.
struct Marker {
    bool found = false;
    std::uint32_t left = 0;
    std::uint32_t bottom = 0;
};
Marker find_marker(std::span<const std::uint8_t> band, std::uint32_t width, std::uint32_t height);

struct TextRows {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::uint32_t rows = 0;
};
TextRows find_text_rows(std::span<const std::uint8_t> column, std::uint32_t width, std::uint32_t height,
    std::uint32_t marker_bottom, std::uint32_t band_height);

std::uint64_t panel_fingerprint(std::span<const std::uint8_t> column, std::uint32_t width, std::uint32_t rows,
    std::span<const OcrLine> lines);

// "closed" when the row's area is mostly red or its text says CLOSED, else "listed".
std::string exit_status(
    std::span<const std::uint8_t> column, std::uint32_t width, std::uint32_t rows, const OcrLine& line);

inline bool is_exit_red(const std::uint8_t* p)
{
    int b = p[0], g = p[1], r = p[2];
    return r >= 106 && g <= 109 && 10 * r > 17 * g && 10 * r > 16 * b && 10 * std::max(g - b, 0) < r;
}

inline bool is_marker_green(const std::uint8_t* p)
{
    int b = p[0], g = p[1], r = p[2];
    return g > 65 && 10 * g > 17 * b && 10 * g > 12 * r;
}

inline bool is_text_pixel(const std::uint8_t* p)
{
    int b = p[0], g = p[1], r = p[2];
    int max = std::max({ b, g, r });
    int min = std::min({ b, g, r });
    return (min >= 121 && max - min <= 54) || (r >= 131 && 10 * r > 14 * g && 10 * r > 14 * b);
}

}
