#include "main/entry.h"

#include "base/atomic_file.h"
#include "base/overrides.h"
#include "engine/map_catalog.h"
#include "main/setup.h"
#include "platform/image_file.h"
#include "raid_reader/raid_reader.h"
#include "raid_reader/screen_reader.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace main {

namespace {

    using Value = base::json::Value;

    int inspect_fail(const std::string& message)
    {
        std::fprintf(stderr, "Raid inspection failed: %s\n", message.c_str());
        return 1;
    }

    // Through a sibling and a rename, so that a failed write leaves no half report behind. The
    // folder must exist: a report path that names none is the caller's mistake.
    int write_report(const std::string& path, const Value& report)
    {
        std::string text = report.dump(2, ' ', false, Value::error_handler_t::replace);
        if (auto written = base::replace_report(path, text); !written)
            return inspect_fail("the report " + path + " could not be written: " + written.error());
        return 0;
    }

    // The report of a failed inspection is the error alone; the exit status says it failed too.
    int fail_with_report(const std::string& path, const std::string& message)
    {
        if (int written = write_report(path, Value { { "error", message } }); written != 0)
            return written;
        return inspect_fail(message);
    }

}

// Unreadable text, the empty text and 0 give 1; one leading "+" is allowed.
std::size_t inspection_count(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return 1;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 1;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return 1;
        value = value * 10 + digit;
    }
    if (value == 0)
        return 1;
    return value > 20 ? 20 : static_cast<std::size_t>(value);
}

int inspect_raid(std::span<const std::string> arguments)
{
    // The reader knows two sides; any other text would read as one of them without a word.
    const std::string side = arguments.size() > 6 ? arguments[6] : "pmc";
    if (arguments.size() < 4 || (side != "pmc" && side != "scav")) {
        std::fputs(
            "usage: tollenbrook --inspect-raid <image> <report> [count 1-20] [map id] [pmc|scav]\n", stderr);
        return 2;
    }
    auto maps = engine::parse_map_catalog(engine::built_in_map_catalogue());
    if (!maps) {
        std::fprintf(stderr, "%s\n", maps.error().c_str());
        std::_Exit(kFaultExit);
    }
    const std::string map_id = arguments.size() > 5 ? arguments[5] : "customs";

    if (!platform::initialize_imaging_thread())
        return fail_with_report(arguments[3], std::string(raid_reader::kReaderStartFailed));
    const model::MapPack* map = model::find_map(*maps, map_id);
    if (!map)
        return fail_with_report(arguments[3], "Unknown map");
    const std::size_t count = inspection_count(arguments.size() > 4 ? arguments[4] : "");

    raid_reader::ReaderState state;
    Value samples = Value::array();
    raid_reader::ReaderStatus last;
    for (std::size_t i = 0; i < count; ++i) {
        auto read = raid_reader::read_screenshot(state, arguments[2], map->pois, side);
        if (!read)
            return fail_with_report(arguments[3], read.error());
        Value status = raid_reader::ReaderStatus::serialize(*read);
        samples.push_back({ { "analysis", raid_reader::OcrDiagnostics::serialize(read->analysis) },
            { "cached", read->cached }, { "elapsedMs", status["elapsedMs"] } });
        last = std::move(*read);
    }
    Value report = raid_reader::ReaderStatus::serialize(last);
    report["samples"] = std::move(samples);
    if (base::gpu_profile_prefix()) {
        if (!state.session) {
            report["gpuProfile"] = Value();
        } else {
            auto profile = state.session->end_profiling();
            if (!profile)
                return fail_with_report(arguments[3], profile.error());
            report["gpuProfile"] = *profile;
        }
    }
    return write_report(arguments[3], report);
}

}
