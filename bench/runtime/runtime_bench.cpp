// The screenshot-name parser's throughput, and how long a screenshot written into the watched
// folder takes to reach the windows as "compass-state" through the real watcher and loop.

#include "engine/engine.h"
#include "engine/event_sink.h"
#include "platform/fake_desktop.h"
#include "runtime/loop.h"
#include "runtime/screenshot_name.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

void ParseScreenshotName(benchmark::State& state)
{
    const std::string names[] = {
        "2024-05-17[21-03]_120.5, 3.25, -84.75_0.0, 0.7071068, 0.0, 0.7071068_12.34 (0).png",
        "2024-05-17[21-04]_-312.125, 12.5, 98.0_0.0, -0.3826834, 0.0, 0.9238795_0.00 (1).png",
        "2024-05-17[21-05]_44.75, 0.5, -7.25_0.1, 0.2, 0.3, 0.9_3.21 (0).png",
        "2024-05-17 21-05 notes.png",
    };
    std::size_t i = 0;
    for (auto _ : state) {
        auto position = runtime::parse_screenshot_name(names[i++ & 3], 1);
        benchmark::DoNotOptimize(position);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ParseScreenshotName);

// Notes the arrival time of each "compass-state" that shows a new position.
class TimingSink final : public engine::EventSink {
public:
    Result<void> emit(std::string_view, std::string payload) override
    {
        std::lock_guard lock(m_mutex);
        m_payloads.push_back({ std::chrono::steady_clock::now(), std::move(payload) });
        m_arrived.notify_all();
        return {};
    }

    // The time the first payload naming `filename` arrived, waiting at most 5 s.
    std::optional<std::chrono::steady_clock::time_point> wait_for(const std::string& filename)
    {
        std::unique_lock lock(m_mutex);
        std::optional<std::chrono::steady_clock::time_point> at;
        m_arrived.wait_for(lock, 5s, [&] {
            for (const auto& [when, payload] : m_payloads) {
                if (payload.find(filename) != std::string::npos) {
                    at = when;
                    return true;
                }
            }
            return false;
        });
        m_payloads.clear();
        return at;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> m_payloads;
};

void ScreenshotToBroadcast(benchmark::State& state)
{
    std::filesystem::path folder
        = std::filesystem::temp_directory_path() / ("tollenbrook-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    engine::Engine initial;
    initial.settings.folder = folder.string();
    initial.running = true;
    initial.revision = 1;
    auto shared = engine::share(std::move(initial));
    platform::FakeDesktop desktop;
    desktop.add({ .handle = platform::WindowHandle { 1 },
        .image_name = "EscapeFromTarkov.exe",
        .client = platform::GameRect { 0, 0, 800, 600 } });
    desktop.foreground = platform::WindowHandle { 1 };
    TimingSink sink;
    runtime::Host host;
    host.sink = &sink;
    host.desktop = &desktop;
    host.feature_enabled = [](std::string_view) { return true; };
    runtime::Loop loop(std::move(host), shared, std::make_shared<runtime::RaidReaderSlot>());
    std::atomic<bool> stop = false;
    std::thread runner([&] {
        while (!stop) {
            std::this_thread::sleep_for(loop.pace());
            loop.pass();
        }
    });
    std::this_thread::sleep_for(200ms);

    std::vector<double> latencies;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            char name[128];
            std::snprintf(name, sizeof name,
                "2024-05-17[21-03]_%d.5, 3.25, -84.75_0, 0.7071068, 0, 0.7071068_%d.png", i, i);
            auto written = std::chrono::steady_clock::now();
            std::ofstream(folder / name, std::ios::binary) << "png";
            auto shown = sink.wait_for(name);
            if (!shown) {
                state.SkipWithError("no broadcast within 5 s");
                break;
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(*shown - written).count());
        }
    }
    stop = true;
    runner.join();
    std::filesystem::remove_all(folder);
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["worst_ms"] = latencies.back();
}
BENCHMARK(ScreenshotToBroadcast)->Iterations(1)->Unit(benchmark::kMillisecond);

}
