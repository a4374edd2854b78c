// Any bytes as the update manifest (and as the Content-Range header of a resumed download). The
// manifest goes to the download step as the check hands it over, with no installer to patch at
// hand: its delta list is read and judged, and no route is taken that would need one. A range that
// reads keeps first <= last < total <= 1 GiB.

#include "base/json.h"
#include "signing/semver.h"
#include "update_download/update_download.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <variant>

namespace fs = std::filesystem;
using fuzz::check;

namespace {

std::string member_text(const base::json::Value& manifest, const char* key, std::string fallback)
{
    auto found = manifest.find(key);
    if (found == manifest.end() || !found->is_string())
        return fallback;
    return found->get<std::string>();
}

const fs::path& folder()
{
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / ("tb-fuzz-update-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p / "tmp");
        fs::create_directories(p / "download");
        // The installer cache also looks in the temporary folder: an empty one of its own.
        ::setenv("TMPDIR", (p / "tmp").c_str(), 1);
        return p;
    }();
    return path;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto range = update_download::parse_content_range(text))
        check(range->first <= range->last && range->last < range->total && range->total <= (1ull << 30));

    auto manifest = base::json::parse(text);
    if (!manifest || !manifest->is_object())
        return 0;
    const auto& download = folder() / "download";
    update_delta::Offer offer;
    offer.current_version = "0.10.128";
    offer.version = member_text(*manifest, "version", "0.10.129");
    (void)signing::parse_version(offer.version);
    offer.download_url = member_text(*manifest, "url", "https://127.0.0.1:9/Tollenbrook-0.10.129.msi");
    offer.signature = member_text(*manifest, "signature", "");
    offer.raw_json = std::move(*manifest);
    auto result
        = update_download::download(offer, download, [](std::string_view, std::uint64_t, std::uint64_t) {});
    check(!std::holds_alternative<std::string>(result));
    return 0;
}
