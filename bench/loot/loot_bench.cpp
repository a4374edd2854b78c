// Loot recognition's speed on one core.
//
// FullAnalysis: one whole analysis of a rendered 2560 x 1440 stash screenshot (decoding, screen
// classification, marks, cell size, weapon slots, item boxes, labels, icons, stack counts), the
// OCR session kept between runs as in the program. "ocr_share" is the part of the time spent in
// text recognition, "items" what was recognised, "first_ms" the first analysis of the process
// (timed apart, before the others; "first_cpu_ms" the same in this thread's processor time, which
// a shared core inflates less), after the preparation that loot tracking runs once the main page
// is ready; TB_BENCH_UNPREPARED=1 leaves that out, to see what the first analysis costs without it
// (a request that comes before the page is ready). "readings_per_run" counts the readings of one
// analysis and "ocr_columns_per_run" the columns the text model runs over for them (each crop
// scaled to the model's 48 rows, at most 640 wide), which its time follows.
//
// The context above the figures names the CPU, its vector extensions and the kernels the OCR
// runtime runs a reading with on it.
//
// SignatureTable: reading the inflated built-in icon table, as every start does once;
// SignatureTableGeneral: the same text through the general JSON reader, for comparison.

#include "base/embedded.h"
#include "base/gzip.h"
#include "base/json.h"
#include "loot_recognition/pipeline.h"
#include "loot_screen/loot_screen.h"
#include "loot_visual/loot_visual.h"
#include "ocr_machine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <time.h>
#include <unistd.h>

TB_DECLARE_EMBEDDED(loot_icon_signatures_json_gz);

namespace {

using Clock = std::chrono::steady_clock;

struct Folder {
    Folder()
    {
        char pattern[] = "/tmp/tb-loot-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        path = pattern;
        // The OCR runtime is prepared under this folder, not the user's.
        ::setenv("XDG_DATA_HOME", path.c_str(), 1);
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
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
    static Folder shared;
    return shared;
}

void FullAnalysis(benchmark::State& state)
{
    const Folder& shared = folder();
    auto fixture = loot_screen::fixtures(2560, 1440).front();
    auto path = shared.path / "stash.png";
    if (!raid_screen::write_png(path, loot_screen::render(fixture.screen))) {
        state.SkipWithError("cannot write the screenshot");
        return;
    }
    auto ocr = loot_recognition::process_recognizer();
    if (!ocr) {
        state.SkipWithError(ocr.error().c_str());
        return;
    }
    Clock::duration in_ocr {};
    loot_recognition::Recognizer timed
        = [&](const loot_recognition::Image& image, const gpu_ocr::Crop& crop, float minimum) {
              auto start = Clock::now();
              auto text = (*ocr)(image, crop, minimum);
              in_ocr += Clock::now() - start;
              return text;
          };
    std::size_t items = 0, readings = 0, columns = 0;
    Clock::duration total {};
    loot_recognition::Recognizer counted
        = [&](const loot_recognition::Image& image, const gpu_ocr::Crop& crop, float minimum) {
              ++readings;
              // The width the text model runs over: the crop scaled to its row height.
              if (crop.height > 0)
                  columns += std::clamp<std::size_t>(
                      std::size_t(std::lround(double(crop.width) * 48.0 / double(crop.height))), 1, 640);
              return timed(image, crop, minimum);
          };
    auto analyse = [&]() -> std::optional<std::string> {
        auto shot = loot_recognition::decode_screenshot(path);
        if (!shot)
            return shot.error();
        auto result = loot_recognition::analyze_pixels(*shot, *ocr, [] { return true; });
        if (!result)
            return result.error();
        return std::nullopt;
    };
    static std::optional<double> first_ms, first_cpu_ms;
    if (!first_ms) {
        if (!std::getenv("TB_BENCH_UNPREPARED"))
            loot_recognition::prepare_analysis();
        auto thread_ms = [] {
            timespec now {};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
        };
        auto start = Clock::now();
        double cpu_start = thread_ms();
        if (auto error = analyse()) {
            state.SkipWithError(error->c_str());
            return;
        }
        first_cpu_ms = thread_ms() - cpu_start;
        first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    for (auto _ : state) {
        auto start = Clock::now();
        auto shot = loot_recognition::decode_screenshot(path);
        if (!shot) {
            state.SkipWithError(shot.error().c_str());
            return;
        }
        auto result = loot_recognition::analyze_pixels(*shot, counted, [] { return true; });
        total += Clock::now() - start;
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        items = result->items.size();
    }
    state.counters["ocr_share"]
        = std::chrono::duration<double>(in_ocr).count() / std::chrono::duration<double>(total).count();
    state.counters["items"] = double(items);
    state.counters["first_ms"] = *first_ms;
    state.counters["first_cpu_ms"] = *first_cpu_ms;
    state.counters["readings_per_run"] = double(readings) / double(state.iterations());
    state.counters["ocr_columns_per_run"] = double(columns) / double(state.iterations());
}

BENCHMARK(FullAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<std::uint8_t>& inflated_table()
{
    static const auto inflated = base::inflate_gzip(
        base::embedded_bytes(loot_icon_signatures_json_gz, loot_icon_signatures_json_gz_size))
                                     .value_or(std::vector<std::uint8_t> {});
    return inflated;
}

void SignatureTable(benchmark::State& state)
{
    const auto& text = inflated_table();
    std::size_t entries = 0;
    for (auto _ : state) {
        auto table = loot_visual::parse_signature_table(text);
        entries = table.size();
        benchmark::DoNotOptimize(table);
    }
    state.counters["entries"] = double(entries);
}

void SignatureTableGeneral(benchmark::State& state)
{
    const auto& bytes = inflated_table();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t entries = 0;
    for (auto _ : state) {
        auto table = base::json::from_text<std::map<std::string, std::vector<std::uint8_t>>>(text);
        entries = table ? table->size() : 0;
        benchmark::DoNotOptimize(table);
    }
    state.counters["entries"] = double(entries);
}

BENCHMARK(SignatureTable)->Unit(benchmark::kMillisecond);
BENCHMARK(SignatureTableGeneral)->Unit(benchmark::kMillisecond);

}

int main(int argc, char** argv)
{
    (void)folder();
    return ocr_machine::run_benchmarks(argc, argv);
}
