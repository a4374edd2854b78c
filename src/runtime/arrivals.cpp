#include "runtime/arrivals.h"

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/json.h"
#include "base/kept_files.h"

#include <algorithm>
#include <optional>

#include <sys/stat.h>

namespace runtime {

namespace {

    // The stored form: the first folder at the top, as a single folder's file held it, the others
    // after it.
    struct StoredArrivals {
        std::string folder;
        std::vector<ArrivalRecord> files;
        std::vector<FolderArrivals> others;

        static constexpr auto json_record()
        {
            using base::json::field;
            return base::json::record<StoredArrivals>("struct StoredArrivals",
                field("folder", &StoredArrivals::folder), field("files", &StoredArrivals::files),
                field("others", &StoredArrivals::others).or_default());
        }
    };

    // The file's size and time, links not followed: only a plain file can be an arrival.
    std::optional<ArrivalRecord> present(const std::filesystem::path& folder, const std::string& name)
    {
        struct stat info { };
        if (::lstat((folder / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        return ArrivalRecord { name, static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec };
    }

    // A bare name: nothing written down may point outside the folder.
    bool is_bare_name(std::string_view name)
    {
        return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
            && name.find('\0') == std::string_view::npos;
    }

}

FolderArrivals note_arrivals(
    const std::filesystem::path& folder, const std::unordered_set<std::string>& arrived)
{
    FolderArrivals noted { folder.string(), {} };
    for (const auto& path : arrived) {
        std::filesystem::path arrival(path);
        if (arrival.parent_path() != folder)
            continue;
        if (auto entry = present(folder, arrival.filename().string()))
            noted.files.push_back(std::move(*entry));
    }
    // Newest first, so that the cap drops the oldest; equal times by name, so the file is stable.
    std::sort(noted.files.begin(), noted.files.end(), [](const auto& a, const auto& b) {
        if (a.modified != b.modified)
            return a.modified > b.modified;
        return a.name < b.name;
    });
    if (noted.files.size() > kRememberedArrivals)
        noted.files.resize(kRememberedArrivals);
    return noted;
}

std::unordered_set<std::string> present_arrivals(const FolderArrivals& noted)
{
    std::unordered_set<std::string> arrived;
    const std::filesystem::path folder(noted.folder);
    if (folder.empty())
        return arrived;
    for (const auto& entry : noted.files) {
        if (!is_bare_name(entry.name))
            continue;
        auto now = present(folder, entry.name);
        if (now && now->size == entry.size && now->modified == entry.modified)
            arrived.insert((folder / entry.name).string());
    }
    return arrived;
}

std::vector<FolderArrivals> load_arrivals(const std::filesystem::path& file)
{
    std::vector<FolderArrivals> folders;
    if (file.empty())
        return folders;
    auto text = base::read_file(file, kArrivalsFileLimit);
    if (!text)
        return folders;
    auto stored = base::json::from_text<StoredArrivals>(*text, kRememberedArrivals + kRememberedFolders);
    if (!stored)
        return folders;
    // More than this program writes: not its file.
    auto count = stored->files.size();
    for (const auto& other : stored->others)
        count += other.files.size();
    if (count > kRememberedArrivals || stored->others.size() >= kRememberedFolders)
        return folders;
    folders.push_back({ std::move(stored->folder), std::move(stored->files) });
    for (auto& other : stored->others) {
        if (folders.size() == kRememberedFolders)
            break;
        bool repeated = std::any_of(folders.begin(), folders.end(),
            [&](const FolderArrivals& entry) { return entry.folder == other.folder; });
        if (!repeated)
            folders.push_back(std::move(other));
    }
    return folders;
}

void keep_first(std::vector<FolderArrivals>& folders, FolderArrivals noted)
{
    std::erase_if(folders, [&](const FolderArrivals& entry) { return entry.folder == noted.folder; });
    folders.insert(folders.begin(), std::move(noted));
    if (folders.size() > kRememberedFolders)
        folders.resize(kRememberedFolders);
}

FolderArrivals take_folder(std::vector<FolderArrivals>& folders, const std::filesystem::path& folder)
{
    FolderArrivals taken { folder.string(), {} };
    auto found = std::find_if(folders.begin(), folders.end(),
        [&](const FolderArrivals& entry) { return std::filesystem::path(entry.folder) == folder; });
    if (found == folders.end())
        return taken;
    taken.files = std::move(found->files);
    folders.erase(found);
    return taken;
}

Result<void> save_arrivals(const std::filesystem::path& file, const std::vector<FolderArrivals>& folders)
{
    StoredArrivals stored;
    std::size_t room = kRememberedArrivals;
    for (std::size_t i = 0; i < folders.size() && i < kRememberedFolders; ++i) {
        FolderArrivals entry { folders[i].folder, {} };
        auto count = std::min(room, folders[i].files.size());
        entry.files.assign(
            folders[i].files.begin(), folders[i].files.begin() + static_cast<std::ptrdiff_t>(count));
        room -= count;
        if (i == 0) {
            stored.folder = std::move(entry.folder);
            stored.files = std::move(entry.files);
        } else if (!entry.files.empty()) {
            stored.others.push_back(std::move(entry));
        }
    }
    std::string text;
    base::json::write(text, stored);
    return base::write_file_atomically(file, text, base::kept::screenshot_arrivals.temporary_extension());
}

}
