// Start-up verification of two full-size packs and the cost of serving one asset.
// The packs are written once per run into a temporary folder and read from the page cache.

#include "base/encoding.h"
#include "signing/minisign.h"
#include "ui_bundle/ui_bundle.h"
#include "writer.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

struct Set {
    std::filesystem::path folder;
    std::string public_key;
    std::unique_ptr<ui_bundle::UiBundle> bundle;
    std::uint64_t pack_bytes = 0;

    Set();
    ~Set() { std::filesystem::remove_all(folder); }
};

std::string random_bytes(std::mt19937_64& random, std::size_t length)
{
    std::string out(length, '\0');
    for (std::size_t i = 0; i + 8 <= length; i += 8) {
        std::uint64_t value = random();
        std::memcpy(out.data() + i, &value, 8);
    }
    return out;
}

std::string text_like(std::mt19937_64& random, std::size_t length)
{
    static constexpr std::string_view kWords[] = { "function ", "return ", "const ", "snapshot", "position",
        "(x, y)", "{\n", "}\n", "  ", "compass-state", "=> ", ";\n" };
    std::string out;
    while (out.size() < length)
        out += kWords[random() % std::size(kWords)];
    out.resize(length);
    return out;
}

Set::Set()
{
    std::mt19937_64 random(7);
    folder
        = std::filesystem::temp_directory_path() / ("tb-ui-bench-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/proc/self/exe", folder / "tollenbrook");

    // Representative assets, then incompressible filler (stored deflate blocks) up to nearly
    // the pack limit, so that hashing sees two full-size files.
    std::vector<ui_pack::PackSource> sources { { "interface.tbpak", {} }, { "data.tbpak", {} } };
    sources[0].assets = { { "/index.html", text_like(random, 4 * 1024) },
        { "/app.js", text_like(random, 256 * 1024) }, { "/app.css", text_like(random, 16 * 1024) } };
    sources[1].assets = { { "/scanner.html", text_like(random, 2 * 1024) },
        { "/scanner-tags.html", text_like(random, 2 * 1024) },
        { "/maps/large.png", "\x89PNG\r\n\x1a\n" + random_bytes(random, 2 * 1024 * 1024) } };
    constexpr std::size_t kFiller = 4 * 1024 * 1024;
    for (auto& pack : sources) {
        std::size_t used = 0;
        for (const auto& asset : pack.assets)
            used += asset.bytes.size();
        for (int i = 0; used + kFiller + kFiller / 256 < ui_bundle::kMaxPackSize - 2 * 1024 * 1024; ++i) {
            pack.assets.push_back(
                { "/filler/" + pack.file + "/" + std::to_string(i), random_bytes(random, kFiller) });
            used += kFiller;
        }
        // The rest up to half a MiB below the limit, leaving room for the index and gzip framing.
        std::size_t rest = (ui_bundle::kMaxPackSize - used - 512 * 1024) / 1001 * 1000;
        pack.assets.push_back({ "/filler/" + pack.file + "/last", random_bytes(random, rest) });
    }
    auto key = signing::generate_key_pair().value();
    public_key = base::encode_base64(signing::public_key_file(key));
    ui_pack::Options options;
    options.out = folder;
    options.program = folder / "tollenbrook";
    options.version = "0.10.129";
    options.key = key;
    options.compression_level = 1;
    auto written = ui_pack::write(sources, options);
    if (!written)
        throw std::runtime_error(written.error());
    for (const char* pack : { "interface.tbpak", "data.tbpak" })
        pack_bytes += std::filesystem::file_size(folder / pack);
    bundle = std::move(ui_bundle::verify_runtime(
        public_key, signing::parse_version("0.10.128").value(), folder / "tollenbrook")
                           .value()
                           .bundle);
}

Set& set()
{
    static Set instance;
    return instance;
}

void BM_VerifyRuntime(benchmark::State& state)
{
    auto& s = set();
    auto application = signing::parse_version("0.10.128").value();
    for (auto _ : state) {
        auto runtime = ui_bundle::verify_runtime(s.public_key, application, s.folder / "tollenbrook");
        if (!runtime)
            state.SkipWithError(runtime.error().c_str());
        benchmark::DoNotOptimize(runtime);
    }
    state.counters["pack_MiB"] = static_cast<double>(s.pack_bytes) / (1024.0 * 1024.0);
    state.counters["program_MiB"]
        = static_cast<double>(std::filesystem::file_size(s.folder / "tollenbrook")) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.pack_bytes));
}
BENCHMARK(BM_VerifyRuntime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ServeAsset(benchmark::State& state, const char* name)
{
    auto& s = set();
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = s.bundle->read(name);
        if (!bytes)
            state.SkipWithError("asset missing");
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["asset_KiB"] = static_cast<double>(size) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(BM_ServeAsset, index_html_4KiB, "/index.html")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ServeAsset, app_js_256KiB, "/app.js")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ServeAsset, large_png_2MiB, "/maps/large.png")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ServeAsset, filler_4MiB, "/filler/data.tbpak/0")->Unit(benchmark::kMicrosecond);

// Resolver on top: the path as the windows and the phone ask for it, with the media type.
void BM_ResolveAsset(benchmark::State& state)
{
    auto& s = set();
    for (auto _ : state) {
        auto asset = s.bundle->get("index");
        benchmark::DoNotOptimize(asset);
    }
}
BENCHMARK(BM_ResolveAsset)->Unit(benchmark::kMicrosecond);

// Several readers of one pack take turns only for the file access.
void BM_ServeAssetThreads(benchmark::State& state)
{
    auto& s = set();
    for (auto _ : state) {
        auto bytes = s.bundle->read("/app.js");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ServeAssetThreads)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4)->UseRealTime();

}
