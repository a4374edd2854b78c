// Start-up load of a full cache file, a snapshot of a full table, and a fetch of a 24 MiB gzip body
// from the fake snapshot service, end to end through the real HTTP client.

#include "fake_market/server.h"
#include "market/cache.h"
#include "market/market.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

std::filesystem::path temporary_folder()
{
    auto pattern = (std::filesystem::temp_directory_path() / "tollenbrook-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// A table of `count` quotes shaped like the service's, each about `size` bytes of JSON.
std::vector<market::Quote> table(std::size_t count, std::size_t offers = 2)
{
    auto items = fake_market::load_items();
    std::vector<market::Quote> quotes;
    for (std::size_t index = 0; index < count; ++index) {
        const auto& item = items[index % items.size()];
        market::Quote quote;
        quote.id = item.id.substr(0, 16) + std::to_string(index);
        quote.name = item.name;
        quote.price = item.flea_price;
        quote.average = item.handbook_price;
        quote.averageWeek = item.handbook_price * 1.05;
        quote.change24 = 1.5;
        quote.change7 = -2.25;
        quote.slots = item.width * item.height;
        quote.fleaLevel = 15;
        quote.updated = "2026-12-16T00:00:00Z";
        for (std::size_t offer = 0; offer < offers; ++offer)
            quote.sell.push_back(
                { "Therapist", item.handbook_price * 0.6, item.handbook_price * 0.6, "RUB", offer });
        quotes.push_back(std::move(quote));
    }
    return quotes;
}

void write_cache(const std::filesystem::path& folder, const std::string& mode, std::size_t count)
{
    market::Cache cache;
    cache.version = 1;
    cache.fetchedAt = market::now_secs();
    cache.expiresAt = cache.fetchedAt + 3600;
    cache.quotes = table(count);
    std::filesystem::create_directories(folder);
    market::save_cache(folder, mode, cache);
}

void BM_LoadFullCacheFile(benchmark::State& state)
{
    auto folder = temporary_folder();
    write_cache(folder, "pve", 15'000);
    auto bytes = std::filesystem::file_size(market::cache_path(folder, "pve"));
    for (auto _ : state) {
        auto cache = market::load_cache(folder, "pve", market::now_secs());
        if (!cache || cache->quotes.size() != 15'000)
            state.SkipWithError("the cache file did not load");
        benchmark::DoNotOptimize(cache);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LoadFullCacheFile)->Unit(benchmark::kMillisecond);

void BM_SnapshotOfFullTable(benchmark::State& state)
{
    auto folder = temporary_folder();
    write_cache(folder / "prices-v1", "pve", 15'000);
    market::Options options;
    options.app_data_folder = folder;
    auto made = market::Market::create(std::move(options));
    if (!made) {
        state.SkipWithError("no market");
        return;
    }
    for (auto _ : state) {
        auto snapshot = made->snapshot("pve", false);
        if (!snapshot || snapshot->quotes.size() != 15'000)
            state.SkipWithError("no full snapshot");
        benchmark::DoNotOptimize(snapshot);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SnapshotOfFullTable)->Unit(benchmark::kMillisecond);

// A snapshot body just under the 24 MiB limit once decoded.
std::string large_snapshot_body()
{
    auto body = [](std::size_t offers) {
        return R"({"mode":"pve","fetchedAt":)" + std::to_string(market::now_secs()) + R"(,"quotes":)"
            + base::json::to_text(table(15'000, offers)) + "}";
    };
    auto one = body(1).size();
    auto per_offer = body(2).size() - one;
    return body(1 + (market::kMaxFileBytes - 4096 - one) / per_offer);
}

void BM_FetchOf24MiBGzipBody(benchmark::State& state)
{
    auto folder = temporary_folder();
    auto certificates = fake_client_control::make_test_ca(folder / "ca.pem");
    if (!certificates) {
        state.SkipWithError("no test authority");
        return;
    }
    auto server = fake_market::Server::start(*certificates);
    if (!server) {
        state.SkipWithError("no fake service");
        return;
    }
    auto body = large_snapshot_body();
    if (body.empty()) {
        state.SkipWithError("no body");
        return;
    }
    fake_market::Behaviour behaviour;
    behaviour.body = body;
    behaviour.gzip = true;
    (*server)->set(fake_market::Service::snapshot, behaviour);
    // The site answers nothing useful, so the fetch is the snapshot's.
    (*server)->set(fake_market::Service::site, fake_market::Behaviour { .status = 404 });

    market::Options options;
    options.app_data_folder = folder;
    auto origin = (*server)->origin();
    options.services = { origin, origin, origin, certificates->ca_file.string() };
    options.client.total_timeout = std::chrono::seconds(120);
    auto made = market::Market::create(std::move(options));
    if (!made) {
        state.SkipWithError("no market");
        return;
    }
    for (auto _ : state) {
        made->fetch("pve");
        state.PauseTiming();
        auto snapshot = made->snapshot("pve", false);
        if (!snapshot || snapshot->quotes.size() != 15'000)
            state.SkipWithError("the body was not taken");
        std::filesystem::remove(market::cache_path(made->folder(), "pve"));
        state.ResumeTiming();
    }
    state.counters["decoded_bytes"] = static_cast<double>(body.size());
    (*server)->stop();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FetchOf24MiBGzipBody)->Unit(benchmark::kMillisecond)->Iterations(3);

}
