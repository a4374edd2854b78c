// Scan latency from the shortcut's release to the result, with a warm scan engine, split into its
// stages: the wait for the game's hover highlight, the capture of one 1920 × 1080 frame through the
// capture thread, the crop's hand-over to the engine child with its reply, and the catalogue and
// quote lookup of the answer. Each iteration runs the four in order; the counters give each
// stage's mean in milliseconds.

#include "engine/engine.h"
#include "market/market.h"
#include "platform/fake_desktop.h"
#include "scanner/catalog.h"
#include "scanner/frame.h"
#include "scanner_capture/scanner_capture.h"
#include "scanner_worker/scanner_worker.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr platform::WindowHandle kGame { 7 };
constexpr platform::GameRect kClient { 0, 0, 1920, 1080 };
constexpr platform::Point kPointer { 960, 540 };

// A window image with the stand-in engine's colour of the M4A1 around the pointer.
platform::WindowImage game_image()
{
    platform::WindowImage image;
    image.width = kClient.width;
    image.height = kClient.height;
    image.bounds = { 0, 0, kClient.width, kClient.height };
    image.pixels.assign(std::size_t { image.width } * image.height * 4, 20);
    for (int y = 510; y < 570; ++y) {
        for (int x = 930; x < 990; ++x) {
            auto* pixel = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
            pixel[0] = 0x30;
            pixel[1] = 0x30;
            pixel[2] = 0xd0;
            pixel[3] = 255;
        }
    }
    return image;
}

class StillGame final : public platform::WindowCapture {
public:
    Result<platform::WindowImage> capture(platform::WindowHandle) override { return m_image; }

private:
    platform::WindowImage m_image = game_image();
};

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

void BM_ScanLatencyWarmEngine(benchmark::State& state)
{
    platform::FakeDesktop desktop;
    desktop.add({ kGame, true, false, "EscapeFromTarkov.exe", kClient, platform::Rect { 0, 0, 1920, 1080 } });
    desktop.foreground = kGame;
    desktop.cursor = kPointer;
    scanner_capture::Worker worker(
        [] { return Result<std::unique_ptr<platform::WindowCapture>>(std::make_unique<StillGame>()); },
        desktop);
    engine::Engine settings;
    settings.settings.gameMode = "regular";
    scanner::CaptureSources sources { engine::share(settings), &desktop, &worker, std::nullopt };

    auto cache = std::filesystem::temp_directory_path() / ("tollenbrook-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(cache);
    scanner_worker::Host host;
    host.configure(scanner_worker::Paths { TB_SCAN_ENGINE_DIR, cache });

    market::QuoteSet quotes;
    for (const auto& item : scanner::catalog().subspan(0, 50)) {
        market::Quote quote;
        quote.id = item.id;
        quotes.quotes.push_back(quote);
    }
    auto one_scan = [&](double* stages) {
        auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto waited = Clock::now();
        auto frame = scanner::capture(sources, "icon", kPointer);
        auto captured = Clock::now();
        if (!frame) {
            state.SkipWithError(frame.error().c_str());
            return false;
        }
        auto reply = host.scan(frame->pixels, frame->width, frame->height, frame->cursor, "icon",
            scanner::largest_icon_extent(), true, true);
        auto answered = Clock::now();
        if (!reply || !reply->matched || !reply->id) {
            state.SkipWithError(reply ? "the engine found no item" : reply.error().c_str());
            return false;
        }
        auto name = scanner::catalog_name(*reply->id);
        auto quote = std::ranges::find(quotes.quotes, *reply->id, &market::Quote::id);
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(quote);
        auto looked_up = Clock::now();
        if (stages) {
            stages[0] += ms(waited - start);
            stages[1] += ms(captured - waited);
            stages[2] += ms(answered - captured);
            stages[3] += ms(looked_up - answered);
        }
        state.SetIterationTime(std::chrono::duration<double>(looked_up - start).count());
        return true;
    };
    // The engine child is started and warm before the first measured scan.
    if (!one_scan(nullptr))
        return;
    double stages[4] {};
    for (auto _ : state) {
        if (!one_scan(stages))
            break;
    }
    auto n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["wait_ms"] = stages[0] / n;
    state.counters["capture_ms"] = stages[1] / n;
    state.counters["handover_ms"] = stages[2] / n;
    state.counters["lookup_ms"] = stages[3] / n;
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
}

BENCHMARK(BM_ScanLatencyWarmEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}
