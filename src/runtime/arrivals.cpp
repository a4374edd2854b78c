#include "runtime/arrivals.h"

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/json.h"
#include "base/kept_files.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace runtime {

namespace {

    struct RememberedArrival {
        std::string name;
        std::uint64_t size = 0;
        // Nanoseconds since 1970.
        std::int64_t modified = 0;

        static constexpr auto json_record()
        {
            using base::json::field;
            return base::json::record<RememberedArrival>("struct RememberedArrival",
                field("name", &RememberedArrival::name), field("size", &RememberedArrival::size),
                field("modified", &RememberedArrival::modified));
        }
    };

    struct RememberedArrivals {
        std::string folder;
        std::vector<RememberedArrival> files;

        static constexpr auto json_record()
        {
            using base::json::field;
            return base::json::record<RememberedArrivals>("struct RememberedArrivals",
                field("folder", &RememberedArrivals::folder), field("files", &RememberedArrivals::files));
        }
    };

    // The file's size and time, links not followed: only a plain file can be an arrival.
    std::optional<RememberedArrival> present(const std::filesystem::path& folder, const std::string& name)
    {
        struct stat info { };
        if (::lstat((folder / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        return RememberedArrival { name, static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec };
    }

    // A bare name: nothing written down may point outside the folder.
    bool is_bare_name(std::string_view name)
    {
        return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
            && name.find('\0') == std::string_view::npos;
    }

}

std::unordered_set<std::string> load_arrivals(
    const std::filesystem::path& file, const std::filesystem::path& folder)
{
    std::unordered_set<std::string> arrived;
    if (file.empty() || folder.empty())
        return arrived;
    auto text = base::read_file(file, base::kept::screenshot_arrivals.cap);
    if (!text)
        return arrived;
    auto stored = base::json::from_text<RememberedArrivals>(*text, kRememberedArrivals);
    if (!stored || std::filesystem::path(stored->folder) != folder)
        return arrived;
    for (const auto& entry : stored->files) {
        if (!is_bare_name(entry.name))
            continue;
        auto now = present(folder, entry.name);
        if (now && now->size == entry.size && now->modified == entry.modified)
            arrived.insert((folder / entry.name).string());
    }
    return arrived;
}

Result<void> save_arrivals(const std::filesystem::path& file, const std::filesystem::path& folder,
    const std::unordered_set<std::string>& arrived)
{
    RememberedArrivals stored { folder.string(), {} };
    for (const auto& path : arrived) {
        std::filesystem::path arrival(path);
        if (arrival.parent_path() != folder)
            continue;
        if (auto entry = present(folder, arrival.filename().string()))
            stored.files.push_back(std::move(*entry));
    }
    // Newest first, so that the cap drops the oldest; equal times by name, so the file is stable.
    std::sort(stored.files.begin(), stored.files.end(), [](const auto& a, const auto& b) {
        if (a.modified != b.modified)
            return a.modified > b.modified;
        return a.name < b.name;
    });
    if (stored.files.size() > kRememberedArrivals)
        stored.files.resize(kRememberedArrivals);
    std::string text;
    base::json::write(text, stored);
    return base::write_file_atomically(file, text, base::kept::screenshot_arrivals.temporary_extension());
}

}
