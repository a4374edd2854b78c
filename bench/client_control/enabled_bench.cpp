#include "client_control/policy.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

// Heap allocations so far, counted by the replaced operator new beside this file.
std::size_t allocations_so_far();

namespace {

// A realistic document: a few dozen switches on both maps.
void install_document()
{
    std::string document = R"({"revision":1,"pages":{"dashboard":true,"maps":true)";
    for (int i = 0; i < 40; ++i)
        document += ",\"page" + std::to_string(i) + "\":true";
    document += R"(},"features":{"weather":true,"tracking":true)";
    for (int i = 0; i < 40; ++i)
        document += ",\"feature" + std::to_string(i) + "\":false";
    document += "}}";
    client_control::apply({}, std::nullopt, *client_control::parse(document));
}

void report_allocations(benchmark::State& state, std::size_t before)
{
    state.counters["allocations/call"] = benchmark::Counter(
        static_cast<double>(allocations_so_far() - before) / static_cast<double>(state.iterations()));
}

void BM_EnabledFeatureWithPage(benchmark::State& state)
{
    if (state.thread_index() == 0)
        install_document();
    auto before = allocations_so_far();
    for (auto _ : state)
        benchmark::DoNotOptimize(client_control::enabled("weather"));
    if (state.thread_index() == 0)
        report_allocations(state, before);
}
BENCHMARK(BM_EnabledFeatureWithPage)->Threads(1)->Threads(4);

void BM_EnabledFeatureWithoutPage(benchmark::State& state)
{
    install_document();
    auto before = allocations_so_far();
    for (auto _ : state)
        benchmark::DoNotOptimize(client_control::enabled("tracking"));
    report_allocations(state, before);
}
BENCHMARK(BM_EnabledFeatureWithoutPage);

void BM_MapsEnabled(benchmark::State& state)
{
    install_document();
    auto before = allocations_so_far();
    for (auto _ : state)
        benchmark::DoNotOptimize(client_control::maps_enabled());
    report_allocations(state, before);
}
BENCHMARK(BM_MapsEnabled);

}
