// Any bytes as what the scan engine writes on its standard output: its ready line and its reply to
// one crop. A real child process (a small shell script in the place of the engine) hands them back,
// so that the host reads them from a pipe as it reads the engine's. The scan either fails or gives
// a reply whose boxes lie on the frame.

#include "scanner_worker/scanner_worker.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using fuzz::check;

namespace {

constexpr std::size_t kWidth = 96;
constexpr std::size_t kHeight = 64;
// The shipped catalogue's largest footprint, as the scanner passes it.
constexpr std::uint32_t kIconExtent = 8;

// The engine folder with the stand-in: it writes the reply file, closes its output so that the
// host sees the end of the stream there, and reads its input to the end.
const scanner_worker::Paths& paths()
{
    static const scanner_worker::Paths made = [] {
        auto root = fs::temp_directory_path() / ("tb-fuzz-scan-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "cache");
        auto program = root / scanner_worker::kExecutableName;
        std::ofstream(program) << "#!/bin/sh\ncat \"$2/reply\"\nexec 1>&-\nexec cat >/dev/null\n";
        fs::permissions(program, fs::perms::owner_all);
        return scanner_worker::Paths { root, root / "cache" };
    }();
    return made;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream reply(paths().cache / "reply", std::ios::binary | std::ios::trunc);
        reply.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(reply));
    }
    using namespace std::chrono_literals;
    scanner_worker::Host host(scanner_worker::Limits { 20s, 20s, 120s });
    host.configure(paths());
    static const std::vector<std::uint8_t> frame(kWidth * kHeight * 4, 0x40);
    auto reply = host.scan(frame, kWidth, kHeight, { 48, 32 }, "icon", kIconExtent, false, false);
    if (!reply)
        return 0;
    for (const auto& box : { reply->bounds, reply->target_bounds }) {
        if (!box)
            continue;
        for (std::size_t i = 0; i < 4; ++i)
            check((*box)[i] >= 0 && static_cast<std::size_t>((*box)[i]) <= (i % 2 == 0 ? kWidth : kHeight));
    }
    (void)scanner_worker::to_document(*reply);
    return 0;
}
