// Update transfer figures, each a ratio measured in one run against the same fake server on
// loopback (speed of ours divided by the other tool's; above 1 means ours is faster):
//   - the ranged download vs curl's single stream, unthrottled (curl writing its file beside our
//     checkpoints, as ours must keep what it fetched; curl's file also flushed to disk and then
//     removed, as ours flushes every chunk and removes the chunks once the file is whole; and curl
//     writing to /dev/null; the median of TB_BENCH_PAIRS pairs, 5 unless set, since one pair
//     swings with a shared machine's load) and with a per-connection rate cap (and aria2c -x8
//     where it is installed);
//   - patch rebuild vs zstd --patch-from (the median of as many pairs), and bspatch where it is
//     installed unless TB_BENCH_NO_BSPATCH is set, on the same pair. The
//     rebuild hashes on helper threads, so its figure depends on the processors it is given;
//     zstd decodes on one thread whatever it is given.

#include "update_download/update_download.h"

#include "base/unique_fd.h"
#include "delta_patch/writer.h"
#include "fake_update_server/server.h"
#include "support/temp_folder.h"
#include "support/update_offer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<bool()>& run)
{
    // What an earlier step left for the disk to write must not be written during this one.
    ::sync();
    auto started = Clock::now();
    if (!run()) {
        std::cerr << "a benchmark step failed\n";
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool installed(const std::string& tool) { return shell("command -v " + tool); }

// What ours pays on the disk and curl alone does not: its bytes reach the disk before it is done,
// and they are removed once the file is whole.
bool flush_and_remove(const fs::path& path)
{
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return false;
    return fd.close() == 0 && fs::remove(path);
}

void write(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void report(const std::string& name, double ours, double theirs)
{
    std::printf(
        "%-44s ours %7.3f s  theirs %7.3f s  ratio %5.2fx\n", name.c_str(), ours, theirs, theirs / ours);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Each pair's times and ratio, then the medians (of the times, and of the ratios pair by pair).
void report_pairs(const std::string& name, const std::vector<double>& ours, const std::vector<double>& theirs)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        ratios.push_back(theirs[i] / ours[i]);
        std::fprintf(stderr, "  %s, pair %zu: ours %.3f s, theirs %.3f s, ratio %.2fx\n", name.c_str(), i + 1,
            ours[i], theirs[i], ratios.back());
    }
    std::printf("%-44s ours %7.3f s  theirs %7.3f s  ratio %5.2fx (median of %zu pairs)\n", name.c_str(),
        median(ours), median(theirs), median(ratios), ours.size());
}

// The machine a figure was measured on: the CPU model, the processors this process may run on (a
// pinned run shares them with the tools it is compared with) and the load at the start.
void print_machine()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line))
        if (line.starts_with("model name")) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int usable = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::printf("%s, %d usable processor(s), load %s\n", model.c_str(), usable, load.c_str());
}

}

// One download with the updater's code, for timing against another tool from outside:
//   bench_update_download --fetch <url> --ca <file> --size <bytes>
int fetch_only(int argc, char** argv)
{
    update_download::FetchJob job;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--fetch")
            job.url = argv[i + 1];
        else if (option == "--ca")
            job.offer.ca_file = argv[i + 1];
        else if (option == "--size")
            job.expected_size = std::stoull(argv[i + 1]);
    }
    if (job.url.empty() || job.offer.ca_file.empty()) {
        std::cerr << "usage: bench_update_download --fetch <url> --ca <file> [--size <bytes>]\n";
        return 2;
    }
    test_support::TempFolder folder;
    fs::create_directories(folder / "update-downloads");
    job.checkpoint_folder = folder / "update-downloads" / "bench";
    job.offer.proxy.mode = http::Proxy::Mode::none;
    job.verify = [](std::string_view) -> Result<void> { return {}; };
    auto started = Clock::now();
    job.progress = [&, last = std::string()](std::string_view stage, std::uint64_t, std::uint64_t) mutable {
        if ((stage != last || stage == "verifying") && std::getenv("TB_BENCH_TRACE"))
            std::fprintf(stderr, "%8.3f s %s\n",
                std::chrono::duration<double>(Clock::now() - started).count(), std::string(stage).c_str());
        last = std::string(stage);
    };
    auto fetched = update_download::fetch_file(job);
    if (std::getenv("TB_BENCH_TRACE"))
        std::fprintf(stderr, "%8.3f s done\n", std::chrono::duration<double>(Clock::now() - started).count());
    if (!fetched) {
        std::cerr << "fetch failed: " << fetched.error() << "\n";
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc > 1)
        return fetch_only(argc, argv);
    print_machine();
    test_support::TempFolder folder;
    auto certificates = fake_client_control::make_test_ca(folder / "ca.pem").value();
    auto server = fake_update_server::Server::start(certificates).value();
    std::string ca = (folder / "ca.pem").string();

    auto fetch = [&](const std::string& path, const std::string& bytes) {
        update_download::FetchJob job;
        job.url = server->origin() + path;
        job.expected_size = bytes.size();
        job.verify = [](std::string_view) -> Result<void> { return {}; };
        job.checkpoint_folder = folder / "update-downloads" / "bench";
        job.offer.ca_file = ca;
        job.offer.proxy.mode = http::Proxy::Mode::none;
        // Stages other than byte counts are shown, so a slow figure can be told from a retried one.
        auto started = Clock::now();
        job.progress = [&, started, last = std::string()](
                           std::string_view stage, std::uint64_t received, std::uint64_t) mutable {
            if (stage == "downloading" && last == "retrying") {
                std::ifstream log(folder / "update-downloads" / "transfer-events.jsonl");
                std::string line;
                for (std::string next; std::getline(log, next);)
                    if (next.find("retrying") != std::string::npos)
                        line = next;
                std::fprintf(stderr, "  last failed round: %s\n", line.c_str());
            }
            if (stage != last)
                std::fprintf(stderr, "  %s at %llu bytes, %.3f s\n", std::string(stage).c_str(),
                    static_cast<unsigned long long>(received),
                    std::chrono::duration<double>(Clock::now() - started).count());
            last = std::string(stage);
        };
        fs::create_directories(folder / "update-downloads");
        auto fetched = update_download::fetch_file(job);
        if (!fetched)
            std::fprintf(stderr, "  fetch failed: %s\n", fetched.error().c_str());
        return fetched.has_value();
    };
    auto curl = [&](const std::string& path, const std::string& out = "/dev/null") {
        return shell("curl -sf --noproxy '*' --cacert " + ca + " -o " + out + " " + server->origin() + path);
    };
    // Beside the checkpoint folder, on the same disk.
    std::string curl_file = (folder / "update-downloads" / "curl.msi").string();
    auto aria2 = [&](const std::string& path) {
        return shell("aria2c -q -x8 -s8 -k1M --ca-certificate=" + ca + " --allow-overwrite=true -d "
            + folder.path().string() + " -o aria2.out " + server->origin() + path);
    };

    bool downloads = !std::getenv("TB_BENCH_PATCH_ONLY");
    const char* pairs_text = std::getenv("TB_BENCH_PAIRS");
    std::size_t pairs = pairs_text ? std::max(1, std::atoi(pairs_text)) : 5;
    std::string big = test_support::noise(downloads ? 256u << 20 : 1, 1);
    server->set_file("/big.msi", big, "\"big\"");
    if (downloads) {
        fs::create_directories(folder / "update-downloads");
        std::vector<double> ours, to_file, to_disk, to_null;
        for (std::size_t i = 0; i < pairs; ++i) {
            ours.push_back(seconds_of([&] { return fetch("/big.msi", big); }));
            to_file.push_back(seconds_of([&] { return curl("/big.msi", curl_file); }));
            fs::remove(curl_file);
            to_disk.push_back(
                seconds_of([&] { return curl("/big.msi", curl_file) && flush_and_remove(curl_file); }));
            to_null.push_back(seconds_of([&] { return curl("/big.msi"); }));
        }
        report_pairs("ranged download vs curl -o file, unthrottled", ours, to_file);
        report_pairs("ranged download vs curl -o file, flushed, removed", ours, to_disk);
        report_pairs("ranged download vs curl -o /dev/null, unthr.", ours, to_null);
    }

    if (downloads) {
        std::string capped = test_support::noise(32u << 20, 2);
        server->set_file("/capped.msi", capped, "\"capped\"");
        server->set_rate_limit(4u << 20);
        double ours = seconds_of([&] { return fetch("/capped.msi", capped); });
        report("ranged download vs curl, 4 MiB/s per connection", ours,
            seconds_of([&] { return curl("/capped.msi"); }));
        if (installed("aria2c"))
            report("ranged download vs aria2c -x8, capped", ours,
                seconds_of([&] { return aria2("/capped.msi"); }));
        server->set_rate_limit(0);
    }

    // A release that keeps most of the old one's bytes, moved about, with new ones between.
    std::string base = test_support::noise(128u << 20, 3);
    std::string target = base.substr(8u << 20, 60u << 20) + test_support::noise(6u << 20, 4)
        + base.substr(0, 8u << 20) + base.substr(68u << 20);
    test_support::UpdateSigner signer;
    auto offer = signer.offer(target);
    std::string patch = delta_patch::make_patch(base, target);
    update_delta::Delta entry;
    entry.baseSha256 = update_delta::sha256_hex(base);
    entry.targetSha256 = update_delta::sha256_hex(target);
    entry.targetSize = target.size();
    entry.sha256 = update_delta::sha256_hex(patch);
    entry.size = patch.size();
    write(folder / "base", base);
    write(folder / "target", target);
    auto rebuild_once = [&] {
        return seconds_of([&] {
            auto rebuilt = update_delta::apply(offer, base, patch, entry);
            if (!rebuilt)
                std::fprintf(stderr, "  rebuild failed: %s\n", rebuilt.error().c_str());
            return rebuilt.has_value();
        });
    };
    double rebuild = 0;
    if (shell("zstd -q -f --long=28 --patch-from=" + (folder / "base").string() + " "
            + (folder / "target").string() + " -o " + (folder / "target.zst").string())) {
        std::vector<double> ours, theirs;
        for (std::size_t i = 0; i < pairs; ++i) {
            ours.push_back(rebuild_once());
            theirs.push_back(seconds_of([&] {
                return shell("zstd -q -d -f --long=28 --patch-from=" + (folder / "base").string() + " "
                    + (folder / "target.zst").string() + " -o " + (folder / "target.out").string());
            }));
        }
        report_pairs("patch rebuild vs zstd --patch-from", ours, theirs);
        rebuild = median(ours);
    } else {
        rebuild = rebuild_once();
    }
    // bsdiff takes minutes on this pair.
    if (!std::getenv("TB_BENCH_NO_BSPATCH") && installed("bsdiff") && installed("bspatch")
        && shell("bsdiff " + (folder / "base").string() + " " + (folder / "target").string() + " "
            + (folder / "target.bsdiff").string()))
        report("patch rebuild vs bspatch", rebuild, seconds_of([&] {
            return shell("bspatch " + (folder / "base").string() + " " + (folder / "target.out").string()
                + " " + (folder / "target.bsdiff").string());
        }));
    std::printf("patch %zu bytes for a %zu-byte installer\n", patch.size(), target.size());
    return 0;
}
