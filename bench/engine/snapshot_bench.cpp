#include "engine/engine.h"
#include "engine/map_catalog.h"
#include "engine/start.h"
#include "platform/fake_desktop.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// The snapshot is written while the Engine lock is held, on every broadcast, so its cost is what the
// runtime thread's 25 ms pass and every other holder may wait for.
engine::Engine make(bool maximal)
{
    platform::FakeDesktop desktop;
    auto maps = engine::load_map_catalog();
    engine::Engine e = engine::make_engine(
        model::Settings::make_default(), maps ? *maps : std::vector<model::MapPack> {}, desktop);
    e.position
        = model::Position { 123.456, 7.5, -321.25, 271.5, 1760000000000, "2026-01-01[12-00]_123.4.png" };
    e.raid.mapId = "customs";
    e.raid.character = "pmc";
    e.raid.entries.assign(12, model::RaidExit { "customs-0c99b6e8e1c7", "listed" });
    if (!maximal)
        return e;
    // 10,000 quest ids spread over the lists the windows read, and the largest pin list.
    char id[32];
    auto quest_id = [&](int n) {
        std::snprintf(id, sizeof id, "5936d90786f7742b%08x", n);
        return std::string(id);
    };
    auto& quests = e.settings.quests;
    for (int n = 0; n < 4'000; ++n)
        quests.active.push_back(quest_id(n));
    for (int n = 4'000; n < 9'000; ++n)
        quests.completed.push_back(quest_id(n));
    for (int n = 9'000; n < 10'000; ++n)
        quests.shared.push_back("pve:" + quest_id(n));
    for (int n = 0; n < 100; ++n) {
        model::UserPin pin { "pin-" + std::to_string(n), "customs", "Stash " + std::to_string(n), n * 1.25,
            -n * 2.5 };
        pin.y = 3.0;
        pin.floor = "Ground_Level";
        pin.style = model::MarkerStyle { true, "#ff8800", 14.0, "circle", "star" };
        e.settings.pins.push_back(std::move(pin));
    }
    return e;
}

// What every broadcast writes: the JSON text straight from the locked Engine.
void snapshot_json(benchmark::State& state, bool maximal)
{
    const engine::Engine e = make(maximal);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json = engine::snapshot_json(e, engine::Clock::now());
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}

void BM_SnapshotJsonDefault(benchmark::State& state) { snapshot_json(state, false); }
BENCHMARK(BM_SnapshotJsonDefault)->Unit(benchmark::kMicrosecond);

void BM_SnapshotJsonMaximal(benchmark::State& state) { snapshot_json(state, true); }
BENCHMARK(BM_SnapshotJsonMaximal)->Unit(benchmark::kMicrosecond);

// What the commands that answer with the snapshot pay: the copy, then its JSON text.
void snapshot_copy(benchmark::State& state, bool maximal)
{
    const engine::Engine e = make(maximal);
    for (auto _ : state) {
        std::string json = engine::snapshot(e).to_json();
        benchmark::DoNotOptimize(json);
    }
}

void BM_SnapshotCopyDefault(benchmark::State& state) { snapshot_copy(state, false); }
BENCHMARK(BM_SnapshotCopyDefault)->Unit(benchmark::kMicrosecond);

void BM_SnapshotCopyMaximal(benchmark::State& state) { snapshot_copy(state, true); }
BENCHMARK(BM_SnapshotCopyMaximal)->Unit(benchmark::kMicrosecond);

class DiscardingSink final : public engine::EventSink {
public:
    Result<void> emit(std::string_view, std::string payload) override
    {
        benchmark::DoNotOptimize(payload);
        return {};
    }
};

// The whole broadcast: lock, snapshot, JSON, hand-over to the sink.
void BM_EmitStateMaximal(benchmark::State& state)
{
    auto shared = engine::share(make(true));
    DiscardingSink sink;
    for (auto _ : state)
        engine::emit_state(sink, shared);
}
BENCHMARK(BM_EmitStateMaximal)->Unit(benchmark::kMicrosecond);

}
