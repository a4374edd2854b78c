// The settings merge at start-up reads a whole candidate document once per stored key, about 37
// reads, and every read builds the default document from the built-in configuration.

#include "model/settings.h"

#include <benchmark/benchmark.h>

namespace json = base::json;
using model::Settings;

namespace {

const std::string& stored_text()
{
    static const std::string text = [] {
        Settings s = Settings::make_default();
        s.folder = "C:\\Users\\player\\Pictures\\Screenshots";
        for (int i = 0; i < 20; ++i) {
            s.pins.push_back({ "pin-" + std::to_string(i), "woods", "Stash " + std::to_string(i), 10.0 * i,
                -2.5 * i, 1.0, std::nullopt, std::nullopt, "basement", std::nullopt });
            s.quests.active.push_back("quest-" + std::to_string(i));
        }
        std::string out;
        Settings::serialize(s, out);
        return out;
    }();
    return text;
}

void default_document(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Settings::make_default());
}

void read_text(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Settings::from_text(stored_text()));
}

void merge_reads(benchmark::State& state)
{
    const json::Value stored = *json::parse(stored_text());
    for (auto _ : state) {
        for (int i = 0; i < 37; ++i)
            benchmark::DoNotOptimize(Settings::from_value(stored));
    }
}

void write_text(benchmark::State& state)
{
    const Settings settings = *Settings::from_text(stored_text());
    for (auto _ : state) {
        std::string out;
        Settings::serialize(settings, out);
        benchmark::DoNotOptimize(out);
    }
}

}

BENCHMARK(default_document);
BENCHMARK(read_text);
BENCHMARK(merge_reads)->Unit(benchmark::kMillisecond);
BENCHMARK(write_text);
