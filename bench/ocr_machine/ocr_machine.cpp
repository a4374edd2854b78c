#include "ocr_machine.h"

#include "gpu_ocr/gpu_ocr.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace ocr_machine {

namespace {

    std::string cpuinfo_field(std::string_view key)
    {
        std::ifstream info("/proc/cpuinfo");
        for (std::string line; std::getline(info, line);) {
            if (!line.starts_with(key))
                continue;
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        return {};
    }

    // Stripes of light ink on a dark ground, as a row of text looks to the network.
    std::vector<std::uint8_t> striped_row(std::uint32_t width, std::uint32_t height)
    {
        std::vector<std::uint8_t> image(std::size_t { width } * height * 4);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                bool ink = y > height / 4 && y < 3 * height / 4 && (x / 3) % 4 == 0;
                std::uint8_t* p = &image[(std::size_t { y } * width + x) * 4];
                p[0] = p[1] = p[2] = ink ? 220 : 20;
                p[3] = 255;
            }
        return image;
    }

    // Sums the profile's kernel events by operator; NCHWc marks a kernel run in the blocked
    // channel layout the runtime converts convolutions to.
    std::string summarise(const std::filesystem::path& profile)
    {
        std::ifstream in(profile);
        auto events = nlohmann::json::parse(in, nullptr, false);
        if (!events.is_array())
            return "unreadable profile";
        struct Use {
            double microseconds = 0;
            std::size_t count = 0;
        };
        std::map<std::string, Use> uses;
        std::set<std::string> providers;
        std::size_t runs = 0;
        double total = 0;
        for (const auto& event : events) {
            const auto name = event.value("name", std::string());
            if (event.value("cat", std::string()) == "Session" && name == "model_run")
                ++runs;
            if (event.value("cat", std::string()) != "Node" || !name.ends_with("_kernel_time"))
                continue;
            const auto& args = event.value("args", nlohmann::json::object());
            auto op = args.value("op_name", std::string("?"));
            if (name.ends_with("_nchwc_kernel_time"))
                op += "/NCHWc";
            providers.insert(args.value("provider", std::string("?")));
            auto& use = uses[op];
            use.microseconds += event.value("dur", 0.0);
            ++use.count;
            total += event.value("dur", 0.0);
        }
        if (runs == 0 || total <= 0)
            return "no reading in the profile";
        std::vector<std::pair<std::string, Use>> sorted(uses.begin(), uses.end());
        std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second.microseconds > b.second.microseconds; });
        std::ostringstream out;
        for (const auto& provider : providers)
            out << provider << " ";
        out << "(1 thread):";
        for (const auto& [op, use] : sorted) {
            double share = use.microseconds / total * 100;
            if (share < 0.5)
                continue;
            char part[96];
            std::snprintf(part, sizeof part, " %s x%zu %.0f%%", op.c_str(), use.count / runs, share);
            out << part;
        }
        return out.str();
    }

}

std::string cpu_model()
{
    auto model = cpuinfo_field("model name");
    return model.empty() ? "unknown" : model;
}

std::string vector_extensions()
{
    static const char* const wanted[]
        = { "sse4_1", "sse4_2", "avx", "avx2", "fma", "f16c", "avx512f", "avx512dq", "avx512bw", "avx512vl",
              "avx512_vnni", "avx512_bf16", "avx512_fp16", "avx_vnni", "amx_int8", "amx_bf16" };
    std::set<std::string> flags;
    std::istringstream words(cpuinfo_field("flags"));
    for (std::string word; words >> word;)
        flags.insert(word);
    std::string out;
    for (const char* flag : wanted) {
        if (!flags.contains(flag))
            continue;
        if (!out.empty())
            out += ' ';
        out += flag;
    }
    return out.empty() ? "none of the AVX family" : out;
}

std::string runtime_kernels()
{
    char pattern[] = "/tmp/tb-ocr-kernels-XXXXXX";
    if (!::mkdtemp(pattern))
        return "no folder for the profile";
    const std::filesystem::path folder = pattern;
    // The session reads the profiling switch as it is built.
    const char* previous = std::getenv("HARROWMERE_GPU_PROFILE");
    std::string kept = previous ? previous : "";
    ::setenv("HARROWMERE_GPU_PROFILE", (folder / "reading").c_str(), 1);
    auto session = gpu_ocr::session();
    if (previous)
        ::setenv("HARROWMERE_GPU_PROFILE", kept.c_str(), 1);
    else
        ::unsetenv("HARROWMERE_GPU_PROFILE");
    std::string summary;
    if (!session) {
        summary = session.error();
    } else {
        auto image = striped_row(320, 48);
        for (int i = 0; i < 3; ++i)
            (void)gpu_ocr::recognize(*session, image, 320, { 0, 0, 320, 48 }, 0.75F);
        auto written = gpu_ocr::end_profiling(*session);
        summary = written ? summarise(*written) : written.error();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return summary;
}

void describe()
{
    benchmark::AddCustomContext("cpu_model", cpu_model());
    benchmark::AddCustomContext("cpu_vector_extensions", vector_extensions());
    benchmark::AddCustomContext("ocr_kernels", runtime_kernels());
}

int run_benchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    describe();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}
