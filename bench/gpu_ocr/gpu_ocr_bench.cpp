// Per-row latency of the recogniser on one thread, for a 48 x 640 crop, and the cost of
// building a session. "BareRun" is what ONNX Runtime itself needs for one row (the network
// and the decoding of its output); "Recognize" adds the crop's scaling into the tensor. The context
// above the figures names the CPU, its vector extensions and the runtime's kernels on it.

#include "base/overrides.h"
#include "gpu_ocr/gpu_ocr.h"
#include "gpu_ocr/internal.h"
#include "ocr_machine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// Stripes of light "ink" on a dark ground, so the network sees something text-like.
std::vector<std::uint8_t> row_image(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> image(std::size_t { width } * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            bool ink = y > height / 4 && y < 3 * height / 4 && (x / 3) % 4 == 0;
            std::uint8_t v = ink ? 220 : 20;
            std::uint8_t* p = &image[(std::size_t { y } * width + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    return image;
}

// One session for both row measurements, warmed up first, so that they differ only in what
// each call does.
gpu_ocr::OcrSession& shared_session()
{
    static gpu_ocr::OcrSession* session = [] {
        auto created = gpu_ocr::session();
        if (!created) {
            std::fprintf(stderr, "session: %s\n", created.error().c_str());
            std::exit(1);
        }
        auto* kept = new gpu_ocr::OcrSession(std::move(*created));
        auto image = row_image(640, 48);
        for (int i = 0; i < 20; ++i)
            (void)gpu_ocr::recognize(*kept, image, 640, { 0, 0, 640, 48 }, 0.75F);
        // With profiling asked for, the runtime writes its profile when the benchmark ends.
        if (base::gpu_profile_prefix())
            std::atexit([] {
                if (auto written = gpu_ocr::end_profiling(shared_session()))
                    std::fprintf(stderr, "profile: %s\n", written->c_str());
            });
        return kept;
    }();
    return *session;
}

void Recognize(benchmark::State& state)
{
    auto& session = shared_session();
    auto image = row_image(640, 48);
    for (auto _ : state) {
        auto text = gpu_ocr::recognize(session, image, 640, { 0, 0, 640, 48 }, 0.75F);
        benchmark::DoNotOptimize(text);
    }
}

void BareRun(benchmark::State& state)
{
    auto& session = shared_session();
    auto image = row_image(640, 48);
    std::vector<float> input(gpu_ocr::kInputValues, 0.0F);
    gpu_ocr::fill_input(image.data(), 640, { 0, 0, 640, 48 }, input);
    for (auto _ : state) {
        auto read = gpu_ocr::detail::run_network(session, input);
        benchmark::DoNotOptimize(read);
    }
}

// The network's input for the first `width` columns of a 640-column row.
std::vector<float> input_at_width(const std::vector<std::uint8_t>& image, std::size_t width)
{
    std::vector<float> input(gpu_ocr::kInputValues, 0.0F);
    gpu_ocr::fill_input(image.data(), 640, { 0, 0, std::uint32_t(width), 48 }, input);
    gpu_ocr::narrow_input(input, width);
    return input;
}

// The network at each width a crop can run at, with its time per column ("per_column"), which is
// flat where the cost is linear in the width.
void RunAtWidth(benchmark::State& state)
{
    auto& session = shared_session();
    const auto width = static_cast<std::size_t>(state.range(0));
    auto input = input_at_width(row_image(640, 48), width);
    for (auto _ : state) {
        auto read = gpu_ocr::detail::run_network(session, input, width);
        benchmark::DoNotOptimize(read);
    }
    state.counters["per_column"] = benchmark::Counter(static_cast<double>(width),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The network at one width, each run after a run at another width (alternately the width asked
// for and 32 columns fewer), to see whether a new input shape costs more than a repeated one;
// "per_column" is the time per column of both, to compare with RunAtWidth's.
void RunAtChangingWidth(benchmark::State& state)
{
    auto& session = shared_session();
    const auto width = static_cast<std::size_t>(state.range(0));
    auto image = row_image(640, 48);
    auto wide = input_at_width(image, width);
    auto narrow = input_at_width(image, width - 32);
    bool at_width = true;
    std::int64_t columns = 0;
    for (auto _ : state) {
        auto read = at_width ? gpu_ocr::detail::run_network(session, wide, width)
                             : gpu_ocr::detail::run_network(session, narrow, width - 32);
        columns += static_cast<std::int64_t>(at_width ? width : width - 32);
        at_width = !at_width;
        benchmark::DoNotOptimize(read);
    }
    state.counters["per_column"] = benchmark::Counter(
        static_cast<double>(columns), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void FillInput(benchmark::State& state)
{
    auto image = row_image(640, 48);
    for (auto _ : state) {
        std::vector<float> input(gpu_ocr::kInputValues, 0.0F);
        gpu_ocr::fill_input(image.data(), 640, { 0, 0, 640, 48 }, input);
        benchmark::DoNotOptimize(input.data());
    }
}

void SessionCreation(benchmark::State& state)
{
    for (auto _ : state) {
        auto session = gpu_ocr::session();
        if (!session)
            state.SkipWithError(session.error().c_str());
        benchmark::DoNotOptimize(session);
    }
}

// The preparation runs once before the measurements, in a folder of its own.
struct Prepare {
    Prepare()
    {
        auto folder = std::filesystem::temp_directory_path() / "tb-gpu-ocr-bench";
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        if (auto prepared = gpu_ocr::prepare_runtime(); !prepared)
            std::fprintf(stderr, "prepare: %s\n", prepared.error().c_str());
    }
} g_prepare;

}

BENCHMARK(Recognize)->Unit(benchmark::kMillisecond);
BENCHMARK(BareRun)->Unit(benchmark::kMillisecond);
BENCHMARK(RunAtWidth)->Arg(32)->DenseRange(64, 640, 64)->Unit(benchmark::kMillisecond);
BENCHMARK(RunAtChangingWidth)->DenseRange(64, 640, 64)->Unit(benchmark::kMillisecond);
BENCHMARK(FillInput)->Unit(benchmark::kMicrosecond);
BENCHMARK(SessionCreation)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return ocr_machine::run_benchmarks(argc, argv); }
