#include "scanner/trace.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/kept_files.h"
#include "scanner/review.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace scanner {

namespace {

    // A trace (base::kept::scan_traces) is written through a temporary. Every write gets one of its own: two
    // scans may write the same trace at once, and a shared temporary could be renamed into place while the
    // other writer is still filling it.
    std::filesystem::path temporary_for(const std::filesystem::path& target)
    {
        static std::atomic<std::uint64_t> counter { 0 };
        auto name = target.stem().string() + "." + std::to_string(::getpid()) + "-"
            + std::to_string(counter.fetch_add(1)) + ".next";
        return target.parent_path() / name;
    }

    void write_target(const std::filesystem::path& target, const std::string& bytes)
    {
        auto temporary = temporary_for(target);
        if (!base::write_file_durably(temporary, bytes)) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return;
        }
        if (!base::replace_file(temporary, target)) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
        }
    }

}

void scanner_trace(const Frame& frame, base::json::Value data)
{
    if (!frame.trace_path || !data.is_object())
        return;
    data["captureBackend"] = "windows-graphics-capture";
    data["timestamp"] = base::now_ms();
    data["frame"] = { frame.width, frame.height };
    data["cursor"] = { frame.cursor[0], frame.cursor[1] };
    data["method"] = frame.method;

    const auto& last = *frame.trace_path;
    auto folder = last.parent_path();
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    }
    std::string bytes;
    try {
        bytes = data.dump(2);
    } catch (const base::json::Value::exception&) {
        return;
    }
    auto own = folder
        / (std::string("scanner-last-") + (frame.method == "inspection" ? "inspection" : "icon") + ".json");
    write_target(own, bytes);
    bool probe = data.value("stage", base::json::Value()) == "inspection_probe";
    bool matched = false;
    if (auto response = data.find("response"); response != data.end() && response->is_object())
        matched = response->value("matched", base::json::Value()) == true;
    if (!probe || matched)
        write_target(last, bytes);
}

base::json::Value frame_stats(const Frame& frame)
{
    const std::size_t step = std::max<std::size_t>(1, frame.width * frame.height / 65'536);
    std::uint64_t samples = 0;
    std::uint64_t nonzero = 0;
    std::uint64_t total = 0;
    std::uint8_t peak = 0;
    const auto& pixels = frame.pixels;
    for (std::size_t index = 0; (index + 1) * 4 <= pixels.size(); index += step) {
        const auto* pixel = pixels.data() + index * 4;
        auto brightest = std::max({ pixel[0], pixel[1], pixel[2] });
        ++samples;
        if (brightest != 0)
            ++nonzero;
        total += static_cast<std::uint64_t>(pixel[0]) + pixel[1] + pixel[2];
        peak = std::max(peak, brightest);
    }
    double mean = static_cast<double>(total) / static_cast<double>(std::max<std::uint64_t>(samples, 1)) / 3.0;
    return { { "samples", samples }, { "nonzero", nonzero }, { "peak", peak }, { "mean", mean } };
}

void review_finish(const Frame& frame, const base::json::Value& outcome)
{
    if (frame.diagnostics) {
        if (auto diagnostics = frame.diagnostics->lock())
            **diagnostics = outcome;
    }
    if (frame.review_id)
        review()->finish(*frame.review_id, outcome);
}

}
