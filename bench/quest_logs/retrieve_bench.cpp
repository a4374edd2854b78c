// First and second quest retrieval over 500 MB of generated logs (522 MB, just inside the 512 MiB
// budget): 128 game starts, each an application log of about 4 MB and a notifications log, so
// every file fits the parse cache.
// The first retrieval reads every byte; the second takes every file from the cache.

#include "quest_log_fixture/fixture.h"
#include "quest_logs/listing.h"
#include "quest_logs/quest_logs.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace fixture = quest_log_fixture;

constexpr int kFolders = 128;
constexpr std::uint64_t kBytesPerFolder = 3'700'000;

// The generated logs, made once per run in a temporary folder that is removed at exit.
struct Logs {
    fs::path root;
    std::uint64_t bytes = 0;

    Logs()
    {
        std::string pattern = (fs::temp_directory_path() / "tollenbrook-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        for (int i = 0; i < kFolders; ++i) {
            fixture::Session session { i % 2 ? "PVE" : "Regular", fixture::hex_id(1 + i % 2), "1234567", {} };
            for (int q = 0; q < 40; ++q)
                session.events.push_back({ fixture::hex_id(100 + q), 10 + (q + i) % 3 });
            fixture::FolderOptions options;
            options.start = 1715364000 + i * 7200;
            options.filler_bytes = kBytesPerFolder;
            for (const auto& file : fixture::write_folder(
                     root / "Logs" / fixture::folder_name(options.start), { session }, options))
                bytes += fs::file_size(file);
        }
    }
    ~Logs()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Logs& logs()
{
    static Logs instance;
    return instance;
}

quest_logs::RetrieveOptions options()
{
    quest_logs::RetrieveOptions o;
    o.sources.running_game_folder = [] { return std::nullopt; };
    return o;
}

void check(benchmark::State& state, const Result<quest_logs::QuestLogReport>& report)
{
    if (!report)
        state.SkipWithError(report.error().c_str());
    else if (report->limited || report->files != 2 * kFolders)
        state.SkipWithError(("the retrieval was cut short: files " + std::to_string(report->files)
            + (report->limited ? ", limited" : ""))
                                .c_str());
}

void BM_FirstRetrieval(benchmark::State& state)
{
    auto& data = logs();
    auto o = options();
    for (auto _ : state) {
        quest_logs::clear_parse_cache();
        auto report = quest_logs::retrieve((data.root / "Logs").string(), o);
        check(state, report);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.bytes));
    state.counters["MB"] = static_cast<double>(data.bytes) / 1e6;
}

void BM_SecondRetrieval(benchmark::State& state)
{
    auto& data = logs();
    auto o = options();
    quest_logs::clear_parse_cache();
    check(state, quest_logs::retrieve((data.root / "Logs").string(), o));
    for (auto _ : state) {
        auto report = quest_logs::retrieve((data.root / "Logs").string(), o);
        check(state, report);
    }
    state.counters["MB"] = static_cast<double>(data.bytes) / 1e6;
    state.counters["cachedFiles"] = static_cast<double>(quest_logs::parse_cache_counts().files);
}

BENCHMARK(BM_FirstRetrieval)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SecondRetrieval)->Unit(benchmark::kMillisecond)->Iterations(10);

}
