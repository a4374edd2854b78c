#include "engine/folder.h"

#include "base/error.h"
#include "base/result.h"

#include <sys/stat.h>

namespace engine {

namespace {

    bool own_entry(const std::filesystem::path& path, struct stat& info)
    {
        return ::lstat(path.c_str(), &info) == 0;
    }

}

Result<std::string> check_folder(std::string_view folder)
{
    const std::filesystem::path path(folder);
    struct stat info { };
    if (!own_entry(path, info))
        return base::error_message("error.folder");
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        return base::error_message("error.directFolder");

    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error)
        return std::unexpected(error.message());

    // The path as written, not the canonical one: canonical() has already resolved every link.
    // Entries that cannot be read are passed over; only a link refuses.
    for (auto at = path; !at.empty();) {
        struct stat entry { };
        if (own_entry(at, entry) && S_ISLNK(entry.st_mode))
            return base::error_message("error.directFolder");
        auto parent = at.parent_path();
        if (parent == at)
            break;
        at = std::move(parent);
    }
    return canonical.string();
}

bool is_plain_file(const std::filesystem::path& path)
{
    struct stat info { };
    return own_entry(path, info) && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode);
}

Result<void> folder_changed_check(std::string_view old_folder, std::string_view new_folder)
{
    if (new_folder == old_folder || new_folder.empty())
        return {};
    TRY(check_folder(new_folder));
    return {};
}

}
