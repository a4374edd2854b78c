// Start-up load of a full cache file, a snapshot of a full table and its answer text by both writers;
// then fetches end to end through the real HTTP client from the fake price services, each in a child
// process of its own so that its peak memory is its own: the largest reply of each source that the
// limits let through, and the replies of a great many tiny elements that the limits refuse or cut
// short.

#include "fake_market/server.h"
#include "market/cache.h"
#include "market/market.h"
#include "market/snapshot_text.h"
#include "market/sources.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <optional>
#include <string>
#include <sys/wait.h>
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

// The answer text of `market_snapshot` for a full table of seven offers a quote (some 12 MB), by the
// declared writer and by the one the command uses.
void snapshot_text_of_full_table(benchmark::State& state, bool plain)
{
    auto quotes = table(15'000, 7);
    market::QuoteTable compact(quotes);
    market::MarketSnapshot fields;
    fields.mode = "pve";
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        if (plain) {
            base::json::Writer writer(text);
            market::write_with_quotes(writer, fields, quotes, [] {});
        } else {
            text = market::snapshot_text(fields, compact);
        }
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(snapshot_text_of_full_table, declared_writer, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(snapshot_text_of_full_table, direct_append, false)->Unit(benchmark::kMillisecond);

market::Options options_for(const std::filesystem::path& folder, const std::string& origin, std::string ca)
{
    market::Options options;
    options.app_data_folder = folder;
    options.services = { origin, origin, origin, std::move(ca) };
    options.client.total_timeout = std::chrono::seconds(120);
    return options;
}

// The process's resident size now ("VmRSS:") or at its peak ("VmHWM:"), in KiB.
std::size_t status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field))
            return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}

struct Figures {
    bool ok = false;
    double seconds = 0;
    double peak_mib = 0; // the peak resident size above the size before the work
};

// Runs `prepare`, then `work`, in a child process: the time of `work` and the peak resident size
// it reached above the size it started at. The child gives its free heap back and starts a new
// peak before `work`, so neither earlier runs nor the fake service (which stays in this process,
// with its copies of the body) count. `check` runs after the peak was read.
Figures in_child(const std::function<void()>& prepare, const std::function<void()>& work,
    const std::function<bool()>& check)
{
    int pipe[2];
    if (::pipe(pipe) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        ::close(pipe[0]);
        prepare();
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again at the present size
        auto idle = status_kib("VmRSS:");
        auto start = std::chrono::steady_clock::now();
        work();
        Figures figures;
        figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto peak = status_kib("VmHWM:");
        figures.peak_mib = static_cast<double>(peak > idle ? peak - idle : 0) / 1024.0;
        figures.ok = check();
        (void)!::write(pipe[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(pipe[1]);
    Figures figures;
    bool read = ::read(pipe[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!read || !WIFEXITED(status))
        figures.ok = false;
    return figures;
}

// Runs each iteration in a child and reports its time and the worst peak.
void run_in_children(benchmark::State& state, const std::function<void()>& prepare,
    const std::function<void()>& work, const std::function<bool()>& check)
{
    double worst = 0;
    for (auto _ : state) {
        auto figures = in_child(prepare, work, check);
        if (!figures.ok) {
            state.SkipWithError("the run did not end as expected");
            return;
        }
        state.SetIterationTime(figures.seconds);
        worst = std::max(worst, figures.peak_mib);
    }
    state.counters["peak_MiB"] = worst;
}

// `text` of `size` bytes made of one letter.
std::string filler(std::size_t size) { return std::string(size, 'x'); }

// 24 hexadecimal digits from a number, a valid item id.
std::string hex_id(std::size_t index)
{
    char text[32];
    std::snprintf(text, sizeof text, "%024zx", index);
    return text;
}

// The largest snapshot the limits let through: 15,000 quotes of 19 empty offers each (300,000
// array elements in all), their names long enough to fill the 24 MiB.
std::string largest_snapshot()
{
    auto quotes = table(market::kMaxQuotes, 0);
    std::string offers = "[{}";
    for (std::size_t offer = 1; offer < market::kMaxElements / market::kMaxQuotes - 1; ++offer)
        offers += ",{}";
    offers += "]";
    auto body = [&] {
        std::string text
            = R"({"mode":"pve","fetchedAt":)" + std::to_string(market::now_secs()) + R"(,"quotes":[)";
        for (const auto& quote : quotes) {
            auto one = base::json::to_text(quote);
            auto sell = one.rfind(R"("sell":[])");
            one.replace(sell, 9, R"("sell":)" + offers);
            text += (text.back() == '[' ? "" : ",") + one;
        }
        return text + "]}";
    };
    auto used = body().size() + 4096;
    auto room = used < market::kMaxFileBytes ? (market::kMaxFileBytes - used) / quotes.size() : 0;
    for (auto& quote : quotes)
        quote.name += filler(room);
    return body();
}

// The largest site list that is kept: 10,000 records, each with every member the market reads,
// its texts long enough to fill the 24 MiB.
std::string largest_site_list()
{
    auto record = [](std::size_t index, std::size_t text) {
        auto value = '"' + filler(text) + '"';
        return R"({"bsgId":")" + hex_id(index)
            + R"(","slots":2,"grid":[1,2],"traderPriceRub":1000,"traderName":)" + value
            + R"(,"minLevelForFlea":15,"fleaLevel":15,"enName":)" + value + R"(,"name":)" + value
            + R"(,"price":12000,"avgDayPrice":11000,"avg24hPrice":11000,"avgWeekPrice":10500,)"
            + R"("avg7daysPrice":10500,"change24":1.5,"change7d":-2.25,"canSellOnFlea":true,)"
            + R"("bannedOnFlea":false,"priceUpdated":)" + value + R"(,"fee":300})";
    };
    auto per_record = (market::kMaxFileBytes - 4096) / market::kMaxSiteEntries;
    auto used = record(0, 0).size() + 1;
    auto text = used < per_record ? (per_record - used) / 4 : 0;
    std::string body = "[";
    body.reserve(market::kMaxFileBytes);
    for (std::size_t index = 0; index < market::kMaxSiteEntries; ++index) {
        if (index > 0)
            body += ',';
        body += record(index, text);
    }
    return body + "]";
}

// The largest public feed that is adopted: 15,000 items of 4 types and 8 offers each way (300,000
// array elements in all), their texts long enough to fill the 24 MiB.
std::string largest_feed()
{
    auto item = [](std::size_t index, std::size_t text) {
        auto value = '"' + filler(text) + '"';
        std::string offers;
        for (int offer = 0; offer < 8; ++offer)
            offers += std::string(offer > 0 ? "," : "") + R"({"trader":)" + value
                + R"(,"price":1000,"priceRUB":1000,"currency":"RUB","minTraderLevel":2})";
        return '"' + hex_id(index) + R"(":{"minLevelForFlea":15,"normalizedName":)" + value
            + R"(,"lastLowPrice":12000,"avg24hPrice":11000,"changeLast48hPercent":-1.25,"width":1,"height":2,)"
            + R"("types":["barter","gear","wearable","keys"],"updated":)" + value + R"(,"lastScan":)" + value
            + R"(,"buyFromTrader":[)" + offers + R"(],"sellToTrader":[)" + offers + "]}";
    };
    auto per_item = (market::kMaxFileBytes - 4096) / market::kMaxQuotes;
    auto used = item(0, 0).size() + 1;
    auto text = used < per_item ? (per_item - used) / 19 : 0;
    std::string body = R"({"data":{"items":{)";
    body.reserve(market::kMaxFileBytes);
    for (std::size_t index = 0; index < market::kMaxQuotes; ++index) {
        if (index > 0)
            body += ',';
        body += item(index, text);
    }
    return body + "}}}";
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

enum class Reply {
    largest_snapshot,
    largest_site_list,
    largest_feed,
    snapshot_of_tiny_quotes,
    snapshot_of_tiny_offers,
    site_of_empty_records,
    feed_of_empty_items,
};

std::string body_of(Reply reply)
{
    auto head = R"({"mode":"pve","fetchedAt":)" + std::to_string(market::now_secs()) + R"(,"quotes":[)";
    switch (reply) {
    case Reply::largest_snapshot:
        return largest_snapshot();
    case Reply::largest_site_list:
        return largest_site_list();
    case Reply::largest_feed:
        return largest_feed();
    case Reply::snapshot_of_tiny_quotes:
        return tiny_elements(head, R"({"id":"a"},)", "]}");
    case Reply::snapshot_of_tiny_offers:
        return tiny_elements(head + R"({"id":"a","buy":[)", "{},", "]}]}");
    case Reply::site_of_empty_records:
        return tiny_elements("[", "{},", "]");
    case Reply::feed_of_empty_items: {
        std::string body = R"({"data":{"items":{)";
        body.reserve(market::kMaxFileBytes);
        for (std::size_t index = 0; body.size() + 64 < market::kMaxFileBytes; ++index)
            body += "\"a" + std::to_string(index) + "\":{},";
        body.pop_back();
        return body + "}}}";
    }
    }
    return {};
}

fake_market::Service service_of(Reply reply)
{
    switch (reply) {
    case Reply::largest_site_list:
    case Reply::site_of_empty_records:
        return fake_market::Service::site;
    case Reply::largest_feed:
    case Reply::feed_of_empty_items:
        return fake_market::Service::feed;
    default:
        return fake_market::Service::snapshot;
    }
}

// A fetch of "pve" from a new market whose one source under test answers with `reply` as a gzip
// body: its time and peak memory above the size before the fetch. The other sources answer as
// little as they can: the snapshot service with 503 when the feed is measured, the site with 404
// and the public feed with 503 when a snapshot is.
void BM_FetchOfReply(benchmark::State& state, Reply reply)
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
    auto service = service_of(reply);
    if (service == fake_market::Service::feed)
        (*server)->set(fake_market::Service::snapshot, fake_market::Behaviour { .status = 503 });
    if (service == fake_market::Service::snapshot) {
        (*server)->set(fake_market::Service::site, fake_market::Behaviour { .status = 404 });
        (*server)->set(fake_market::Service::feed, fake_market::Behaviour { .status = 503 });
    }
    // Compressed once here, so that the fake service does not compress it again for every run.
    auto body = body_of(reply);
    auto decoded = body.size();
    fake_market::Behaviour behaviour;
    behaviour.body = fake_market::gzip(body);
    behaviour.headers = { "Content-Encoding: gzip" };
    body = {};
    (*server)->set(service, std::move(behaviour));

    auto options = options_for(folder, (*server)->origin(), certificates->ca_file.string());
    std::optional<market::Market> made;
    run_in_children(
        state,
        [&] {
            std::filesystem::remove_all(folder / "prices-v1");
            if (auto market = market::Market::create(options))
                made.emplace(std::move(*market));
        },
        [&] {
            if (made)
                made->fetch("pve");
        },
        [&] {
            if (!made)
                return false;
            auto snapshot = made->snapshot("pve", false);
            auto quotes = snapshot ? snapshot->quotes.size() : 0;
            switch (reply) {
            case Reply::largest_snapshot:
            case Reply::largest_feed:
                return quotes == market::kMaxQuotes;
            case Reply::largest_site_list:
            case Reply::site_of_empty_records: {
                auto cache = market::load_cache(made->folder(), "pve", market::now_secs());
                return quotes == 1'100 && cache && cache->legacyFailures == 0;
            }
            default:
                return quotes == 0;
            }
        });
    state.counters["decoded_bytes"] = static_cast<double>(decoded);
    (*server)->stop();
    std::filesystem::remove_all(folder);
}
BENCHMARK_CAPTURE(BM_FetchOfReply, largest_snapshot, Reply::largest_snapshot)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FetchOfReply, largest_site_list, Reply::largest_site_list)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FetchOfReply, largest_feed, Reply::largest_feed)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FetchOfReply, snapshot_of_tiny_quotes, Reply::snapshot_of_tiny_quotes)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FetchOfReply, snapshot_of_tiny_offers, Reply::snapshot_of_tiny_offers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FetchOfReply, site_of_empty_records, Reply::site_of_empty_records)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FetchOfReply, feed_of_empty_items, Reply::feed_of_empty_items)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Start-up with a damaged cache file of the most tiny quotes the byte limit allows.
void BM_LoadCacheFileOfTinyQuotes(benchmark::State& state)
{
    auto folder = temporary_folder();
    auto head = R"({"version":1,"fetchedAt":)" + std::to_string(market::now_secs()) + R"(,"quotes":[)";
    std::ofstream(market::cache_path(folder, "regular")) << tiny_elements(head, R"({"id":"a"},)", "]}");
    std::optional<market::Cache> cache;
    run_in_children(
        state, [] {}, [&] { cache = market::load_cache(folder, "regular", market::now_secs()); },
        [&] { return !cache; });
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LoadCacheFileOfTinyQuotes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}
