#include "base/set_aside.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace base {

namespace {

    constexpr std::string_view kMark = ".damaged-";

    // Removes all but the newest `kKeptAside` copies of `name` in `folder`. Best effort: a copy that
    // cannot be removed stays.
    void prune_aside(const std::filesystem::path& folder, const std::string& name)
    {
        auto prefix = name + std::string(kMark);
        std::vector<std::string> copies;
        std::error_code error;
        std::filesystem::directory_iterator listing(folder, error);
        for (auto end = std::filesystem::directory_iterator(); !error && listing != end;
             listing.increment(error)) {
            auto entry = listing->path().filename().string();
            if (entry.starts_with(prefix))
                copies.push_back(std::move(entry));
        }
        if (copies.size() <= kKeptAside)
            return;
        std::ranges::sort(copies);
        for (std::size_t i = 0; i + kKeptAside < copies.size(); ++i)
            std::filesystem::remove(folder / copies[i], error);
    }

}

std::filesystem::path aside_name(const std::filesystem::path& path, std::uint64_t now_ms)
{
    auto seconds = static_cast<std::time_t>(now_ms / 1000);
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03uZ", static_cast<unsigned>(now_ms % 1000));
    return path.parent_path() / (path.filename().string() + std::string(kMark) + stamp + millis);
}

std::expected<std::filesystem::path, std::string> set_aside(
    const std::filesystem::path& path, std::string_view who, std::string_view reason)
{
    auto base_name = aside_name(path, now_ms());
    auto aside = base_name;
    // Two set-asides within one millisecond take the next free name; an existing copy is never
    // replaced.
    for (int attempt = 1;; ++attempt) {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            break;
        int error = errno;
        // A file system without the flag: a hard link refuses an existing name the same way.
        if (error == EINVAL) {
            if (::link(path.c_str(), aside.c_str()) == 0) {
                ::unlink(path.c_str());
                break;
            }
            error = errno;
        }
        if (error != EEXIST || attempt == 100)
            return std::unexpected(system_error_text(error));
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "-%02d", attempt);
        aside = base_name.string() + suffix;
    }
    flush_folder(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    std::fprintf(stderr, "%.*s: %s set aside as %s: %.*s\n", static_cast<int>(who.size()), who.data(),
        path.c_str(), aside.filename().c_str(), static_cast<int>(reason.size()), reason.data());
    prune_aside(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(),
        path.filename().string());
    return aside;
}

std::expected<std::filesystem::path, std::string> set_aside_keeping(const std::filesystem::path& path,
    std::string_view kept, std::string_view extension, std::string_view who, std::string_view reason)
{
    auto sibling = sibling_path(path, extension);
    if (auto written = write_file_durably(sibling, kept); !written) {
        std::error_code ignored;
        std::filesystem::remove(sibling, ignored);
        return std::unexpected(written.error());
    }
    auto aside = set_aside(path, who, reason);
    if (!aside) {
        std::error_code ignored;
        std::filesystem::remove(sibling, ignored);
        return aside;
    }
    if (auto replaced = replace_file(sibling, path); !replaced)
        return std::unexpected(replaced.error());
    return aside;
}

}
