// The raid reader's speed on one core, and how well its row recognition reads beside Tesseract.
//
// FullRead: one whole reading of a rendered 2560 x 1440 screenshot (decoding, panel, timer, ten
// exit rows recognised one by one, matching), the session kept and the reuse cache dropped
// between reads as for a changed panel. "ocr_share" is the part of the time spent recognising.
//
// Rows/clean and Rows/blurred: the very crops the reader hands to its recogniser, read by our OCR
// path (the 8-bit model the reader runs, and the float model it is held to: "float_*") and by
// Tesseract (grey, inverted to dark on light, scaled to 48 px high, the exit rows' characters
// whitelisted, one text line). Each reports the exact-match rates and the time per row of all
// three, and the ratio of ours to Tesseract's, from the same run.
//
// Tesseract's OpenMP runtime reads OMP_THREAD_LIMIT once, as it is loaded, so the benchmark
// starts itself again with the limit in its environment rather than setting it too late; each
// side's thread count is printed ("ours_threads", "tess_threads": the threads of the process
// while that side reads, the benchmark's own included).
//
// The context above the figures names the CPU, its vector extensions and the kernels the OCR
// runtime runs a reading with on it.

#include "engine/map_catalog.h"
#include "ocr_machine.h"
#include "raid_reader/exit_rows.h"
#include "raid_reader/screen_reader.h"
#include "raid_screen/raid_screen.h"

#include <benchmark/benchmark.h>

#ifdef TB_WITH_TESSERACT
#include <tesseract/baseapi.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The number of threads this process runs now.
double process_threads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:"))
            return std::stod(line.substr(8));
    return 0;
}

struct Folder {
    Folder()
    {
        char pattern[] = "/tmp/tb-raid-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        path = pattern;
        // The OCR runtime is prepared under this folder, not the user's.
        ::setenv("XDG_DATA_HOME", path.c_str(), 1);
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

Folder& folder()
{
    static Folder f;
    return f;
}

const model::MapPack& map(std::string_view id)
{
    static auto maps = engine::parse_map_catalog(engine::built_in_map_catalogue());
    return *model::find_map(*maps, id);
}

std::vector<model::Poi> exits_of(std::string_view id)
{
    std::vector<model::Poi> out;
    for (const auto& p : map(id).pois)
        if (p.kind == "exit" || p.kind == "transit")
            out.push_back(p);
    return out;
}

struct Rendered {
    std::filesystem::path path;
    std::vector<raid_screen::ExpectedExit> exits;
};

Rendered render(std::string_view map_id, std::uint32_t width, std::uint32_t height, unsigned blur,
    unsigned noise, std::uint32_t seed)
{
    Rendered out;
    out.exits = raid_screen::exits_for(map(map_id), "pmc", 10, { 1, 6 });
    raid_screen::Screen screen;
    screen.width = width;
    screen.height = height;
    screen.remaining_seconds = 1154 + seed;
    screen.rows = raid_screen::rows_for(out.exits);
    screen.blur = blur;
    screen.noise = noise;
    screen.seed = seed;
    out.path = folder().path
        / (std::string(map_id) + "-" + std::to_string(width) + "-" + std::to_string(blur) + "-"
            + std::to_string(seed) + ".png");
    raid_screen::write_png(out.path, raid_screen::render(screen));
    return out;
}

// Forwards to the real session, timing every recognition and keeping every crop it was given.
struct Crop {
    std::vector<std::uint8_t> bgra;
    std::uint32_t width, height;
    std::string ours;
};

class Recording final : public raid_reader::RowSession {
public:
    explicit Recording(std::unique_ptr<raid_reader::RowSession> inner)
        : m_inner(std::move(inner))
    {
    }
    Result<std::string> recognize(std::span<const std::uint8_t> pixels, std::uint32_t image_width,
        const gpu_ocr::Crop& box, float minimum) override
    {
        auto [x, y, width, height] = box;
        auto started = Clock::now();
        auto text = m_inner->recognize(pixels, image_width, box, minimum);
        spent += Clock::now() - started;
        if (keep) {
            Crop crop { {}, width, height, text.value_or("") };
            for (std::uint32_t r = 0; r < height; ++r) {
                const std::uint8_t* row = pixels.data() + (std::size_t(y + r) * image_width + x) * 4;
                crop.bgra.insert(crop.bgra.end(), row, row + std::size_t(width) * 4);
            }
            crops.push_back(std::move(crop));
        }
        return text;
    }
    Result<std::string> end_profiling() override { return m_inner->end_profiling(); }

    Clock::duration spent {};
    bool keep = false;
    std::vector<Crop> crops;

private:
    std::unique_ptr<raid_reader::RowSession> m_inner;
};

raid_reader::ReaderState recording_state(Recording*& recording)
{
    raid_reader::ReaderState state;
    auto session = raid_reader::ocr_session();
    if (!session) {
        std::fprintf(stderr, "session: %s\n", session.error().c_str());
        std::exit(1);
    }
    auto owned = std::make_unique<Recording>(std::move(*session));
    recording = owned.get();
    state.session = std::move(owned);
    return state;
}

void FullRead(benchmark::State& state)
{
    auto shot = render("customs", 2560, 1440, 0, 0, 0);
    auto exits = exits_of("customs");
    Recording* recording = nullptr;
    auto reader = recording_state(recording);
    (void)raid_reader::read_screenshot(reader, shot.path.string(), exits, "pmc");
    recording->spent = {};
    Clock::duration total {};
    std::size_t matched = 0;
    for (auto _ : state) {
        reader.cache.reset();
        auto started = Clock::now();
        auto read = raid_reader::read_screenshot(reader, shot.path.string(), exits, "pmc");
        total += Clock::now() - started;
        if (!read) {
            state.SkipWithError(read.error().c_str());
            return;
        }
        matched = read->entries.size();
    }
    state.counters["ocr_share"] = std::chrono::duration<double>(recording->spent).count()
        / std::chrono::duration<double>(total).count();
    state.counters["exits_matched"] = static_cast<double>(matched);
}

// Both recognisers' texts without the line end and the spaces at either end, as the reader
// keeps its rows.
std::string trimmed(std::string_view text)
{
    auto first = text.find_first_not_of(" \n");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \n") - first + 1));
}

#ifdef TB_WITH_TESSERACT
// Grey, inverted to dark text on light paper, scaled to 48 rows (bilinear).
std::vector<std::uint8_t> tesseract_input(const Crop& crop, std::uint32_t& width, std::uint32_t& height)
{
    height = 48;
    width = std::max<std::uint32_t>(1, crop.width * 48 / crop.height);
    std::vector<std::uint8_t> out(std::size_t(width) * height);
    auto grey = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = &crop.bgra[(std::size_t(y) * crop.width + x) * 4];
        return (p[0] * 114 + p[1] * 587 + p[2] * 299) / 1000.0;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        double sy = std::max(0.0, (y + 0.5) * crop.height / height - 0.5);
        auto y0 = std::min<std::uint32_t>(static_cast<std::uint32_t>(sy), crop.height - 1);
        auto y1 = std::min<std::uint32_t>(y0 + 1, crop.height - 1);
        double fy = sy - y0;
        for (std::uint32_t x = 0; x < width; ++x) {
            double sx = std::max(0.0, (x + 0.5) * crop.width / width - 0.5);
            auto x0 = std::min<std::uint32_t>(static_cast<std::uint32_t>(sx), crop.width - 1);
            auto x1 = std::min<std::uint32_t>(x0 + 1, crop.width - 1);
            double fx = sx - x0;
            double v = (1 - fy) * ((1 - fx) * grey(x0, y0) + fx * grey(x1, y0))
                + fy * ((1 - fx) * grey(x0, y1) + fx * grey(x1, y1));
            out[std::size_t(y) * width + x] = static_cast<std::uint8_t>(255 - std::min(255.0, v));
        }
    }
    return out;
}

#endif

void Rows(benchmark::State& state, unsigned blur)
{
    // Rows of three maps at two resolutions, cropped by the reader itself.
    std::vector<std::string> expected;
    std::vector<Crop> crops;
    Recording* recording = nullptr;
    auto reader = recording_state(recording);
    recording->keep = true;
    std::uint32_t seed = 1;
    for (std::string_view id : { "customs", "shoreline", "woods" })
        for (auto [w, h] : { std::pair { 1920U, 1080U }, std::pair { 2560U, 1440U } }) {
            auto shot = render(id, w, h, blur, blur ? 6 : 0, seed++);
            reader.cache.reset();
            recording->crops.clear();
            (void)raid_reader::read_screenshot(reader, shot.path.string(), {}, "pmc");
            auto rows = raid_screen::rows_for(shot.exits);
            if (recording->crops.size() != rows.size()) {
                state.SkipWithError("the reader found another number of rows than were drawn");
                return;
            }
            for (std::size_t i = 0; i < rows.size(); ++i) {
                expected.push_back(rows[i].text);
                crops.push_back(std::move(recording->crops[i]));
            }
        }
    recording->keep = false;
    // Our session has read every row by now.
    const double ours_threads = process_threads();
    auto reference = raid_reader::ocr_session_at(gpu_ocr::Precision::Float);
    if (!reference) {
        state.SkipWithError(reference.error().c_str());
        return;
    }

#ifdef TB_WITH_TESSERACT
    tesseract::TessBaseAPI tesseract;
    if (tesseract.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        state.SkipWithError("tesseract has no English data");
        return;
    }
    tesseract.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    tesseract.SetVariable(
        "tessedit_char_whitelist", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789:'()-. ");
#endif
    // Exact text, and the same after the reader's own normalisation (which drops spaces and
    // punctuation before matching names).
    std::size_t ours_exact = 0, theirs_exact = 0, ours_same = 0, theirs_same = 0, reads = 0;
    std::size_t float_exact = 0, float_same = 0;
    auto same = [](std::string_view a, std::string_view b) {
        return raid_reader::normalize(a) == raid_reader::normalize(b);
    };
    Clock::duration ours {}, theirs {}, float_time {};
    for (auto _ : state) {
        for (std::size_t i = 0; i < crops.size(); ++i) {
            const Crop& crop = crops[i];
            auto started = Clock::now();
            auto text = reader.session->recognize(
                crop.bgra, crop.width, { 0, 0, crop.width, crop.height }, raid_reader::kRowConfidence);
            ours += Clock::now() - started;
            ours_exact += text && trimmed(*text) == expected[i] ? 1 : 0;
            ours_same += text && same(*text, expected[i]) ? 1 : 0;
            started = Clock::now();
            auto float_text = (*reference)
                                  ->recognize(crop.bgra, crop.width, { 0, 0, crop.width, crop.height },
                                      raid_reader::kRowConfidence);
            float_time += Clock::now() - started;
            float_exact += float_text && trimmed(*float_text) == expected[i] ? 1 : 0;
            float_same += float_text && same(*float_text, expected[i]) ? 1 : 0;
#ifdef TB_WITH_TESSERACT
            std::uint32_t w = 0, h = 0;
            auto grey = tesseract_input(crop, w, h);
            started = Clock::now();
            tesseract.SetImage(grey.data(), static_cast<int>(w), static_cast<int>(h), 1, static_cast<int>(w));
            char* read = tesseract.GetUTF8Text();
            std::string_view read_text = read ? read : "";
            theirs += Clock::now() - started;
            theirs_exact += trimmed(read_text) == expected[i] ? 1 : 0;
            theirs_same += same(trimmed(read_text), expected[i]) ? 1 : 0;
            delete[] read;
#endif
            ++reads;
        }
    }
    auto per_row
        = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / reads; };
    state.counters["rows"] = static_cast<double>(crops.size());
    state.counters["ours_exact"] = static_cast<double>(ours_exact) / reads;
    state.counters["ours_same"] = static_cast<double>(ours_same) / reads;
    state.counters["ours_ms_row"] = per_row(ours);
    state.counters["ours_threads"] = ours_threads;
    state.counters["float_exact"] = static_cast<double>(float_exact) / reads;
    state.counters["float_same"] = static_cast<double>(float_same) / reads;
    state.counters["float_ms_row"] = per_row(float_time);
#ifdef TB_WITH_TESSERACT
    state.counters["tess_exact"] = static_cast<double>(theirs_exact) / reads;
    state.counters["tess_same"] = static_cast<double>(theirs_same) / reads;
    state.counters["tess_ms_row"] = per_row(theirs);
    // OpenMP keeps the threads of its pool once started, so this counts them all.
    state.counters["tess_threads"] = process_threads();
    state.counters["speed_ratio"] = per_row(theirs) / per_row(ours);
#endif
}

}

BENCHMARK(FullRead)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Rows, clean, 0U)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Rows, blurred, 1U)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    // One OpenMP thread for Tesseract, set where its runtime reads it: in the environment at exec.
    if (const char* limit = std::getenv("OMP_THREAD_LIMIT"); !limit || std::strcmp(limit, "1") != 0) {
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
        ::execv("/proc/self/exe", argv);
        std::perror("re-executing the benchmark with OMP_THREAD_LIMIT=1");
        return 1;
    }
    (void)folder();
    return ocr_machine::run_benchmarks(argc, argv);
}
