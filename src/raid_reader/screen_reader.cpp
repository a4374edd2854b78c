#include "raid_reader/screen_reader.h"

#include "base/result.h"
#include "gpu_ocr/gpu_ocr.h"
#include "platform/image_file.h"
#include "raid_reader/exit_rows.h"
#include "raid_reader/timer.h"

#include <cmath>
#include <filesystem>

namespace raid_reader {

namespace {

    constexpr auto kCoolDown = std::chrono::seconds(60);

    class GpuRowSession final : public RowSession {
    public:
        explicit GpuRowSession(gpu_ocr::OcrSession session)
            : m_session(std::move(session))
        {
        }
        Result<std::string> recognize(std::span<const std::uint8_t> pixels, std::uint32_t image_width,
            const gpu_ocr::Crop& crop, float minimum_confidence) override
        {
            return gpu_ocr::recognize(m_session, pixels, image_width, crop, minimum_confidence);
        }
        Result<std::string> end_profiling() override { return gpu_ocr::end_profiling(m_session); }

    private:
        gpu_ocr::OcrSession m_session;
    };

    const std::uint8_t* pixel(
        std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t x, std::uint32_t y)
    {
        return pixels.data() + (std::size_t { y } * width + x) * 4;
    }

    int max_channel(const std::uint8_t* p) { return std::max({ p[0], p[1], p[2] }); }

    // Bright to the exit status, and so to the fingerprint that decides whether a cached status
    // still holds: one test for both, so that no change the status sees passes the fingerprint.
    bool is_status_bright(const std::uint8_t* p) { return max_channel(p) > 100; }

    // Float to pixel count: truncated toward zero, negative values become 0.
    std::uint32_t to_pixels(double value) { return value > 0 ? static_cast<std::uint32_t>(value) : 0; }

    bool mentions_exit(std::string_view text)
    {
        std::string upper = upper_case(text);
        return upper.find("EXIT") != std::string::npos || upper.find("EXFIL") != std::string::npos
            || upper.find("TRANSIT") != std::string::npos;
    }

    // The columns of the row that hold text, with a margin: the recogniser reads wide empty
    // margins as spaces and spends its time on them.
    std::pair<std::uint32_t, std::uint32_t> tight_columns(std::span<const std::uint8_t> column,
        std::uint32_t width, std::uint32_t top, std::uint32_t bottom, std::uint32_t crop_width)
    {
        std::optional<std::uint32_t> first;
        std::uint32_t last = 0;
        for (std::uint32_t y = top; y < bottom; ++y) {
            for (std::uint32_t x = 0; x < crop_width; ++x) {
                if (is_text_pixel(pixel(column, width, x, y))) {
                    first = std::min(first.value_or(x), x);
                    last = std::max(last, x);
                }
            }
        }
        if (!first)
            return { 0, crop_width };
        std::uint32_t margin = std::max<std::uint32_t>(2, (bottom - top) / 3);
        std::uint32_t left = *first > margin ? *first - margin : 0;
        std::uint32_t right = std::min(crop_width, last + 1 + margin);
        return { left, right - left };
    }

    // The rows of one text row's crop: the recogniser reads best with about three quarters of
    // the row's height of background above and below, but never more than half the gap to the
    // rows (or the block) beside it, whose ink would read as extra characters.
    std::pair<std::uint32_t, std::uint32_t> row_band(
        std::span<const std::pair<std::uint32_t, std::uint32_t>> runs, std::size_t i,
        std::uint32_t marker_bottom, std::uint32_t rows)
    {
        auto [start, end] = runs[i];
        auto pad = static_cast<std::uint32_t>(std::ceil(0.75F * static_cast<float>(end - start)));
        std::uint32_t above = i > 0 ? runs[i - 1].second : std::min(marker_bottom, start);
        std::uint32_t top = std::max(start > pad ? start - pad : 0, above + (start - above) / 2);
        std::uint32_t bottom = std::min(rows, end + pad);
        if (i + 1 < runs.size())
            bottom = std::min(bottom, end + (runs[i + 1].first - end) / 2);
        return { top, std::max(bottom, end) };
    }

    std::string_view trim_spaces(std::string_view text)
    {
        auto first = text.find_first_not_of(' ');
        if (first == std::string_view::npos)
            return {};
        return text.substr(first, text.find_last_not_of(' ') - first + 1);
    }

    double milliseconds_since(Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

}

Result<std::unique_ptr<RowSession>> ocr_session() { return ocr_session_at(gpu_ocr::Precision::Int8); }

Result<std::unique_ptr<RowSession>> ocr_session_at(gpu_ocr::Precision precision)
{
    auto session = TRY(gpu_ocr::session(precision));
    return std::make_unique<GpuRowSession>(std::move(session));
}

Marker find_marker(std::span<const std::uint8_t> band, std::uint32_t width, std::uint32_t height)
{
    auto coloured = [](const std::uint8_t* p) { return is_marker_green(p) || is_exit_red(p); };
    std::vector<std::uint32_t> rows;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint32_t count = 0;
        for (std::uint32_t x = 0; x < width; ++x)
            count += coloured(pixel(band, width, x, y)) ? 1 : 0;
        if (count > width / 4)
            rows.push_back(y);
    }
    Marker marker;
    if (rows.size() < 8 || rows.back() - rows.front() > 9 * height / 10)
        return marker;
    for (std::uint32_t x = 0; x < width; ++x) {
        std::size_t count = 0;
        for (std::uint32_t y : rows)
            count += coloured(pixel(band, width, x, y)) ? 1 : 0;
        if (count > rows.size() / 2) {
            marker.found = true;
            marker.left = x;
            marker.bottom = rows.back() + 1;
            return marker;
        }
    }
    return marker;
}

TextRows find_text_rows(std::span<const std::uint8_t> column, std::uint32_t width, std::uint32_t height,
    std::uint32_t marker_bottom, std::uint32_t band_height)
{
    const std::uint32_t looked_at = 7 * width / 25;
    const std::uint32_t needed = std::max<std::uint32_t>(3, width / 160);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::uint32_t y = marker_bottom + 4; y < height; ++y) {
        std::uint32_t count = 0;
        for (std::uint32_t x = 0; x < looked_at; ++x)
            count += is_text_pixel(pixel(column, width, x, y)) ? 1 : 0;
        if (count <= needed)
            continue;
        if (!runs.empty() && y <= runs.back().second + 3) {
            runs.back().second = y + 1;
            continue;
        }
        // A gap much wider than the rows' pitch: the list has ended.
        if (runs.size() >= 2) {
            auto& last = runs[runs.size() - 1];
            auto& previous = runs[runs.size() - 2];
            if (y - last.second > 2 * (last.first - previous.first))
                break;
        }
        runs.emplace_back(y, y + 1);
    }
    TextRows found;
    for (const auto& run : runs) {
        std::uint32_t h = run.second - run.first;
        if (h >= 5 && h <= width / 8)
            found.runs.push_back(run);
    }
    if (found.runs.empty()) {
        found.rows = band_height;
        return found;
    }
    const auto& last = found.runs.back();
    found.rows = std::min(height, last.second + (last.second - last.first) / 4 + 2);
    return found;
}

std::uint64_t panel_fingerprint(std::span<const std::uint8_t> column, std::uint32_t width, std::uint32_t rows,
    std::span<const OcrLine> lines)
{
    std::uint64_t hash = 14695981039346656037ULL;
    auto visit = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = pixel(column, width, x, y);
        std::uint64_t token = (is_exit_red(p) ? 2 : 0) + (is_status_bright(p) ? 1 : 0);
        hash = (hash ^ token) * 1099511628211ULL;
    };
    std::uint32_t limit = rows;
    if (!lines.empty()) {
        const OcrLine& last = lines.back();
        float d = lines.size() == 1 ? 4.0F * last.height
                                    : std::max(2.0F * last.height, last.y - lines[lines.size() - 2].y);
        limit = std::min(rows, to_pixels(std::floor(last.y + last.height + 1.5F * d)));
    }
    for (std::uint32_t y = 0; y < limit; ++y)
        for (std::uint32_t x = width / 12; x < 3 * width / 10; ++x)
            visit(x, y);
    for (const auto& line : lines) {
        bool exit_row = mentions_exit(line.text);
        std::uint32_t y_end = std::min(rows, to_pixels(std::floor(line.y + line.height + 2.0F)));
        std::uint32_t x_begin = to_pixels(std::floor(line.x));
        std::uint32_t x_end = std::min(width, to_pixels(std::floor(line.x + line.width + 2.0F)));
        for (std::uint32_t y = to_pixels(std::floor(line.y)); y < y_end; ++y) {
            if (exit_row)
                for (std::uint32_t x = 3 * width / 4; x < width; ++x)
                    visit(x, y);
            for (std::uint32_t x = x_begin; x < x_end; ++x)
                visit(x, y);
        }
    }
    return hash;
}

std::string exit_status(
    std::span<const std::uint8_t> column, std::uint32_t width, std::uint32_t rows, const OcrLine& line)
{
    std::uint32_t red = 0;
    std::uint32_t bright = 0;
    std::uint32_t y_end = std::min(rows, to_pixels(std::floor(line.y + line.height)) + 2);
    for (std::uint32_t y = to_pixels(std::floor(line.y)); y < y_end; ++y) {
        for (std::uint32_t x = to_pixels(std::floor(0.22 * width)); x < width; ++x) {
            const std::uint8_t* p = pixel(column, width, x, y);
            red += is_exit_red(p) ? 1 : 0;
            bright += is_status_bright(p) ? 1 : 0;
        }
    }
    if (red >= 11 && 8 * red > bright)
        return "closed";
    std::string upper(line.text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper.find("CLOSED") != std::string::npos ? "closed" : "listed";
}

Result<ReaderStatus> read_screenshot(
    ReaderState& state, std::string_view path, std::span<const model::Poi> exits, std::string_view character)
{
    const auto started = Clock::now();

    std::error_code failed;
    std::filesystem::path given { std::string(path) };
    std::filesystem::path resolved = std::filesystem::canonical(given, failed);
    if (failed)
        resolved = given;
    auto image = TRY(platform::open_image(resolved));

    const std::uint32_t w = image->width();
    const std::uint32_t h = image->height();
    if (w < 300 || w > 16384 || h < 200 || h > 16384 || std::uint64_t { w } * h > 40'000'000)
        return std::unexpected(std::string(platform::kInvalidArgumentMessage));

    // The panel sits in the upper right; on wide screens only a square-ish part of the right
    // side can hold it.
    std::uint32_t e = static_cast<double>(w) / h <= 1.45
        ? w
        : std::min(static_cast<std::uint32_t>(std::ceil(0.65 * h)), w);
    std::uint32_t band_height
        = std::min(h, std::max(static_cast<std::uint32_t>(0.13F * static_cast<float>(e)), 30U));
    auto band = TRY(image->pixels({ w - e, 0, e, band_height }));

    Marker marker = find_marker(band, e, band_height);
    const std::uint32_t panel_x = w - e + (marker.found ? marker.left : 0);
    const std::uint32_t panel_width = w - panel_x;

    std::vector<std::uint8_t> panel_band(std::size_t { panel_width } * band_height * 4);
    for (std::uint32_t y = 0; y < band_height; ++y)
        std::copy_n(band.data() + (std::size_t { y } * e + (marker.found ? marker.left : 0)) * 4,
            std::size_t { panel_width } * 4, panel_band.data() + std::size_t { y } * panel_width * 4);
    std::int64_t timer_start = std::int64_t { panel_width }
        - std::max<std::int64_t>(static_cast<std::int64_t>(0.24F * static_cast<float>(panel_width)), 110);
    std::uint32_t row_limit = marker.found ? std::min(band_height, marker.bottom + 4) : band_height;
    std::optional<std::uint32_t> timer = read_timer(panel_band, panel_width,
        static_cast<std::uint32_t>(std::max<std::int64_t>(timer_start, 0)), row_limit);

    ReaderStatus reading;
    reading.remainingSeconds = timer;
    auto complete = [&](std::uint32_t rows) {
        reading.cached = false;
        reading.elapsedMs = milliseconds_since(started);
        reading.analysis.backend = reading.analysis.ocrRows > 0 ? std::string(gpu_ocr::backend()) : "idle";
        reading.analysis.region = { panel_x, 0, panel_width, rows };
        return reading;
    };
    if (!marker.found)
        return complete(band_height);
    reading.panel = true;

    auto column = TRY(image->pixels({ panel_x, 0, panel_width, h }));
    TextRows text_rows = find_text_rows(column, panel_width, h, marker.bottom, band_height);
    const std::uint32_t rows = text_rows.rows;
    std::span<const std::uint8_t> used(column.data(), std::size_t { rows } * panel_width * 4);

    std::string key = (exits.empty() ? std::string() : exits.front().id) + ":" + std::string(character) + ":"
        + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(panel_x) + ":"
        + std::to_string(panel_width) + ":" + std::to_string(rows);
    if (state.cache && state.cache->key == key
        && state.cache->fingerprint
            == panel_fingerprint(used, panel_width, rows, state.cache->reading.lines)) {
        ReaderStatus reused = state.cache->reading;
        reused.remainingSeconds = timer;
        reused.elapsedMs = milliseconds_since(started);
        reused.cached = true;
        reused.analysis.ocrRows = 0;
        return reused;
    }

    if (text_rows.runs.empty())
        return complete(rows);

    if (state.lastFailure && state.now() - *state.lastFailure < kCoolDown)
        return std::unexpected(std::string(kCoolingDown));
    if (!state.session) {
        auto created = state.make_session();
        if (!created) {
            state.lastFailure = state.now();
            return std::unexpected(created.error());
        }
        state.session = std::move(*created);
    }
    const std::uint32_t crop_width = 76 * panel_width / 100;
    const auto& runs = text_rows.runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto [start, end] = runs[i];
        auto [top, bottom] = row_band(runs, i, marker.bottom, rows);
        auto [left, width] = tight_columns(used, panel_width, start, end, crop_width);
        auto text
            = state.session->recognize(used, panel_width, { left, top, width, bottom - top }, kRowConfidence);
        if (!text) {
            state.session.reset();
            state.lastFailure = state.now();
            return std::unexpected(text.error());
        }
        // Spaces at either end are the crop's margins, not text. The line's box is the row's part
        // of the panel, whatever narrower crop the recogniser was given.
        auto kept = trim_spaces(*text);
        reading.lines.push_back({ std::string(kept), 0.0F, static_cast<float>(top),
            static_cast<float>(crop_width), static_cast<float>(bottom - top) });
    }
    reading.analysis.ocrRows = text_rows.runs.size();

    for (const auto& line : reading.lines) {
        auto row = parse_exit_row(line.text);
        if (!row || normalize(row->name).size() < 2)
            continue;
        std::string status = exit_status(used, panel_width, rows, line);
        reading.observedExits.push_back({ row->name, row->transit, status });
        const model::Poi* point = match_exit(row->name, row->transit, exits, character);
        if (point && std::ranges::none_of(reading.entries, [&](const model::RaidExit& e) {
                return e.id == point->id;
            }))
            reading.entries.push_back({ point->id, status });
    }

    ReaderStatus done = complete(rows);
    if (done.panel && !done.observedExits.empty())
        state.cache = ReaderCache { key, panel_fingerprint(used, panel_width, rows, done.lines), done };
    return done;
}

}
