// Any bytes found in a scan review folder. The first byte picks the reader:
//   even: one record file, read, written back indented and read again to the same text;
//   odd: a legacy review folder whose parts are split at NUL bytes: one record file, the import
//        history "legacy-imported.json" of the new root and the legacy "settings.json". The import
//        either fails or leaves a root whose records all load.

#include "scanner_review/record.h"
#include "scanner_review/store.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;
using fuzz::check;

namespace {

constexpr std::string_view kId = "00000000-0000-4000-8000-000000000001";

const fs::path& folder()
{
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / ("tb-fuzz-review-" + std::to_string(::getpid()));
        fs::remove_all(p);
        return p;
    }();
    return path;
}

void put(const fs::path& file, std::string_view bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(static_cast<bool>(out));
}

std::string_view next_part(std::string_view& rest)
{
    std::size_t split = rest.find('\0');
    std::string_view part = rest.substr(0, split);
    rest = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    return part;
}

void fuzz_record(std::string_view bytes)
{
    (void)scanner_review::recording_setting(bytes);
    auto record = scanner_review::read_record(bytes);
    if (!record)
        return;
    std::string text = scanner_review::record_file_text(*record);
    auto back = scanner_review::read_record(text);
    check(back && scanner_review::record_file_text(*back) == text);
    auto compact = scanner_review::read_record(scanner_review::record_compact_text(*record));
    check(compact && scanner_review::record_file_text(*compact) == text);
}

void fuzz_import(std::string_view bytes)
{
    std::string_view record = next_part(bytes);
    std::string_view history = next_part(bytes);
    std::string_view settings = bytes;
    fs::path root = folder() / "root";
    fs::path legacy = folder() / "legacy";
    fs::remove_all(folder());
    // A root as the store makes it before the import runs.
    fs::create_directories(root / "records");
    fs::create_directories(root / "images");
    put(legacy / "records" / (std::string(kId) + ".json"), record);
    if (!history.empty())
        put(root / "legacy-imported.json", history);
    if (!settings.empty())
        put(legacy / "settings.json", settings);

    if (!scanner_review::migrate_legacy(root, { legacy }))
        return;
    auto loaded = scanner_review::load_records(root);
    check(loaded.has_value());
    for (const auto& [id, stored] : loaded->index)
        check(id == stored.id && fs::is_regular_file(scanner_review::record_path(root, id)));
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        fuzz_import(input);
    else
        fuzz_record(input);
    return 0;
}
