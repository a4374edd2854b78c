// Start-up load of a full cache file, a snapshot of a full table, and a fetch of a 24 MiB gzip body
// from the fake snapshot service, end to end through the real HTTP client.

#include "fake_market/server.h"
#include "market/cache.h"
#include "market/market.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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

market::Options options_for(const std::filesystem::path& folder, const std::string& origin, std::string ca)
{
    market::Options options;
    options.app_data_folder = folder;
    options.services = { origin, origin, origin, std::move(ca) };
    options.client.total_timeout = std::chrono::seconds(120);
    return options;
}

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

// The process's resident size now and at its peak since the last reset, in KiB.
std::size_t status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field))
            return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}

// Starts a new peak: the kernel sets the high-water mark back to the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak above the size at the last reset, in MiB (the fake server's copy of the body included).
struct Peak {
    std::size_t idle = 0;
    double worst = 0;
    void start()
    {
        reset_peak();
        idle = status_kib("VmRSS:");
    }
    void stop()
    {
        auto peak = status_kib("VmHWM:");
        worst = std::max(worst, static_cast<double>(peak > idle ? peak - idle : 0) / 1024.0);
    }
};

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

    auto origin = (*server)->origin();
    auto made = market::Market::create(options_for(folder, origin, certificates->ca_file.string()));
    if (!made) {
        state.SkipWithError("no market");
        return;
    }
    Peak peak;
    for (auto _ : state) {
        peak.start();
        made->fetch("pve");
        state.PauseTiming();
        peak.stop();
        auto snapshot = made->snapshot("pve", false);
        if (!snapshot || snapshot->quotes.size() != 15'000)
            state.SkipWithError("the body was not taken");
        std::filesystem::remove(market::cache_path(made->folder(), "pve"));
        // Each run starts without a table, as the first one did.
        made = market::Market::create(options_for(folder, origin, certificates->ca_file.string()));
        state.ResumeTiming();
    }
    state.counters["decoded_bytes"] = static_cast<double>(body.size());
    state.counters["peak_MiB"] = peak.worst;
    (*server)->stop();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FetchOf24MiBGzipBody)->Unit(benchmark::kMillisecond)->Iterations(3);

}

// `head`, then `element` (ending in its separator) as often as fits under the 24 MiB limit, then
// `tail`: the most elements a reply within the byte limit can hold.
std::string tiny_elements(const std::string& head, std::string_view element, const std::string& tail)
{
    std::string text = head;
    text.reserve(market::kMaxFileBytes);
    while (text.size() + element.size() + tail.size() + 64 <= market::kMaxFileBytes)
        text.append(element);
    text.pop_back();
    return text + tail;
}

// A fetch whose one source answers with a gzip reply of the most tiny elements the byte limit
// allows: time and peak memory above the size before the fetch.
void BM_FetchOfTinyElementReply(benchmark::State& state, fake_market::Service service, int shape)
{
    auto folder = temporary_folder();
    auto certificates = fake_client_control::make_test_ca(folder / "ca.pem");
    if (!certificates) {
        state.SkipWithError("no test authority");
        return;
    }
    auto server = fake_market::Server::start(*certificates, 1'100);
    if (!server) {
        state.SkipWithError("no fake service");
        return;
    }
    auto head = R"({"mode":"pve","fetchedAt":)" + std::to_string(market::now_secs()) + R"(,"quotes":[)";
    std::string body;
    if (service == fake_market::Service::snapshot)
        body = shape == 0 ? tiny_elements(head, R"({"id":"a"},)", "]}")
                          : tiny_elements(head + R"({"id":"a","buy":[)", "{},", "]}]}");
    else if (service == fake_market::Service::site)
        body = tiny_elements("[", "{},", "]");
    else {
        body = R"({"data":{"items":{)";
        body.reserve(market::kMaxFileBytes);
        for (std::size_t index = 0; body.size() + 64 < market::kMaxFileBytes; ++index)
            body += "\"a" + std::to_string(index) + "\":{},";
        body.pop_back();
        body += "}}}";
    }
    if (service == fake_market::Service::feed)
        (*server)->set(fake_market::Service::snapshot, fake_market::Behaviour { .status = 503 });
    fake_market::Behaviour behaviour;
    behaviour.body = body;
    behaviour.gzip = true;
    (*server)->set(service, behaviour);
    auto origin = (*server)->origin();
    Peak peak;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(folder / "prices-v1");
        auto made = market::Market::create(options_for(folder, origin, certificates->ca_file.string()));
        if (!made) {
            state.SkipWithError("no market");
            return;
        }
        peak.start();
        state.ResumeTiming();
        made->fetch("pve");
        state.PauseTiming();
        peak.stop();
        state.ResumeTiming();
    }
    state.counters["decoded_bytes"] = static_cast<double>(body.size());
    state.counters["peak_MiB"] = peak.worst;
    (*server)->stop();
    std::filesystem::remove_all(folder);
}
BENCHMARK_CAPTURE(BM_FetchOfTinyElementReply, snapshot_of_tiny_quotes, fake_market::Service::snapshot, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FetchOfTinyElementReply, snapshot_of_tiny_offers, fake_market::Service::snapshot, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FetchOfTinyElementReply, site_of_empty_records, fake_market::Service::site, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FetchOfTinyElementReply, feed_of_empty_items, fake_market::Service::feed, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Start-up with a damaged cache file of the most tiny quotes the byte limit allows.
void BM_LoadCacheFileOfTinyQuotes(benchmark::State& state)
{
    auto folder = temporary_folder();
    auto head = R"({"version":1,"fetchedAt":)" + std::to_string(market::now_secs()) + R"(,"quotes":[)";
    std::ofstream(market::cache_path(folder, "regular")) << tiny_elements(head, R"({"id":"a"},)", "]}");
    Peak peak;
    for (auto _ : state) {
        peak.start();
        auto cache = market::load_cache(folder, "regular", market::now_secs());
        peak.stop();
        if (cache)
            state.SkipWithError("the damaged file was loaded");
    }
    state.counters["peak_MiB"] = peak.worst;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LoadCacheFileOfTinyQuotes)->Unit(benchmark::kMillisecond);
