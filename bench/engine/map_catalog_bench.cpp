#include "engine/map_catalog.h"

#include <benchmark/benchmark.h>

namespace {

// The start-up cost of the built-in catalogue: read the text and check every map.
void BM_LoadBuiltInMapCatalogue(benchmark::State& state)
{
    std::string_view text = engine::built_in_map_catalogue();
    for (auto _ : state) {
        auto maps = engine::load_map_catalog(text);
        if (!maps)
            state.SkipWithError(maps.error().c_str());
        benchmark::DoNotOptimize(maps);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadBuiltInMapCatalogue)->Unit(benchmark::kMillisecond);

void BM_ParseBuiltInMapCatalogue(benchmark::State& state)
{
    std::string_view text = engine::built_in_map_catalogue();
    for (auto _ : state)
        benchmark::DoNotOptimize(engine::parse_map_catalog(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBuiltInMapCatalogue)->Unit(benchmark::kMillisecond);

void BM_ValidateBuiltInMaps(benchmark::State& state)
{
    auto maps = engine::parse_map_catalog(engine::built_in_map_catalogue());
    if (!maps) {
        state.SkipWithError(maps.error().c_str());
        return;
    }
    for (auto _ : state) {
        for (const auto& map : *maps)
            benchmark::DoNotOptimize(map.validate());
    }
}
BENCHMARK(BM_ValidateBuiltInMaps)->Unit(benchmark::kMicrosecond);

}
