#include "quest_logs/listing.h"

#include "base/encoding.h"
#include "base/guarded.h"
#include "base/kept_files.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quest_logs {

namespace fs = std::filesystem;

namespace {

    // A log replaced by another of the same size and time still differs in its inode or its
    // change time.
    struct FileStatus {
        std::uint64_t size = 0;
        std::int64_t modified = 0; // nanoseconds since the epoch
        std::uint64_t inode = 0;
        std::int64_t changed = 0; // nanoseconds since the epoch
        bool operator==(const FileStatus&) const = default;
    };

    std::optional<FileStatus> file_status(const fs::path& path)
    {
        struct stat status { };
        if (::stat(path.c_str(), &status) != 0)
            return std::nullopt;
        return FileStatus { static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec };
    }

    // Entries are kept numbered from the start of their file: a read numbers them after the
    // entries of the folder's earlier files, which may differ from one retrieval to the next.
    struct CachedLog {
        FileStatus status;
        std::vector<LogEntry> entries;
    };

    struct ParseCache {
        std::map<fs::path, CachedLog> files;
        std::size_t entries = 0;
        std::size_t hits = 0;
    };

    base::Guarded<ParseCache>& parse_cache()
    {
        static base::Guarded<ParseCache> cache;
        return cache;
    }

    // A hit appends the cached entries to `into`; the lock is held only for the look-up and copy.
    bool take_from_cache(
        const fs::path& path, const FileStatus& status, std::uint64_t bytes_left, std::vector<LogEntry>& into)
    {
        auto cache = parse_cache().lock();
        if (!cache)
            return false;
        auto found = (*cache)->files.find(path);
        if (found == (*cache)->files.end())
            return false;
        const auto& cached = found->second;
        if (cached.status != status || bytes_left < status.size
            || into.size() + cached.entries.size() > kMaxFolderEntries)
            return false;
        const std::uint64_t first_sequence = into.size();
        into.insert(into.end(), cached.entries.begin(), cached.entries.end());
        for (auto it = into.end() - static_cast<std::ptrdiff_t>(cached.entries.size()); it != into.end();
             ++it)
            it->sequence += first_sequence;
        ++(*cache)->hits;
        return true;
    }

    // `entries` were numbered after `first_sequence` entries of the folder's earlier files.
    void store_in_cache(const fs::path& path, const FileStatus& status, std::vector<LogEntry> entries,
        std::uint64_t first_sequence)
    {
        if (entries.size() > kCacheEntries)
            return;
        for (auto& entry : entries)
            entry.sequence -= first_sequence;
        auto cache = parse_cache().lock();
        if (!cache)
            return;
        auto& files = (*cache)->files;
        auto& total = (*cache)->entries;
        if (auto old = files.find(path); old != files.end()) {
            total -= old->second.entries.size();
            files.erase(old);
        }
        while (files.size() >= kCacheFiles || total + entries.size() > kCacheEntries) {
            auto oldest = files.begin();
            for (auto it = files.begin(); it != files.end(); ++it)
                if (it->second.status.modified < oldest->second.status.modified)
                    oldest = it;
            if (oldest == files.end() || oldest->second.status.modified > status.modified)
                return;
            total -= oldest->second.entries.size();
            files.erase(oldest);
        }
        total += entries.size();
        files.emplace(path, CachedLog { status, std::move(entries) });
    }

    // From the type the listing gave where it gave one, so that a folder of many entries costs no
    // status read per entry.
    bool is_plain_folder(const fs::directory_entry& entry)
    {
        std::error_code error;
        if (entry.is_symlink(error) || error)
            return false;
        return entry.is_directory(error) && !error;
    }

    // The logs and their folders are the user's own: reading them leaves their access times
    // alone, which would cost a journal write per log and folder on the first read after the game
    // wrote them. Another user's are read all the same.
    int open_leaving_access_time(const fs::path& path, int flags)
    {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOATIME);
        if (fd < 0 && errno == EPERM)
            fd = ::open(path.c_str(), flags | O_CLOEXEC);
        return fd;
    }

    // One of base::kept::game_logs, opened non-blocking, so that a pipe that carries a log's name
    // cannot hold the retrieval up.
    int open_log(const fs::path& path) { return open_leaving_access_time(path, O_RDONLY | O_NONBLOCK); }

    struct FolderCloser {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };

    // Neither a folder nor a link, from the type the listing gave where it gave one.
    bool is_plain_file_entry(const fs::path& folder, const dirent& entry)
    {
        if (entry.d_type != DT_UNKNOWN)
            return entry.d_type != DT_DIR && entry.d_type != DT_LNK;
        struct stat status { };
        return ::lstat((folder / entry.d_name).c_str(), &status) == 0 && !S_ISDIR(status.st_mode)
            && !S_ISLNK(status.st_mode);
    }

    // Equal component by component; a trailing separator adds no component.
    bool same_folder(const fs::path& a, const fs::path& b)
    {
        auto parts = [](const fs::path& p) {
            std::vector<fs::path> list;
            for (const auto& part : p)
                if (!part.empty())
                    list.push_back(part);
            return list;
        };
        return parts(a) == parts(b);
    }

    // The folder's name: its last component, empty for a root. A trailing separator names no
    // component of its own.
    std::string folder_name(const fs::path& path)
    {
        std::string name;
        for (const auto& part : path.relative_path()) {
            if (!part.empty())
                name = part.string();
        }
        return base::to_valid_utf8(name);
    }

    bool matches_after_last(std::string_view name, std::string_view pattern)
    {
        auto at = name.rfind(pattern);
        if (at == std::string_view::npos)
            return false;
        auto rest = name.substr(at + pattern.size());
        if (rest == ".log")
            return true;
        if (!rest.starts_with('_') || !rest.ends_with(".log"))
            return false;
        auto digits = rest.substr(1, rest.size() - 5);
        return !digits.empty()
            && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

}

bool keep_new_path(std::set<std::string>& seen, const fs::path& path)
{
    return seen.insert(ascii_lower(path.string())).second;
}

SearchFolders search_folders(const std::vector<fs::path>& roots)
{
    SearchFolders result;
    std::vector<fs::path> found;
    for (const auto& root : roots) {
        found.push_back(root);
        std::error_code error;
        fs::directory_iterator it(root, error);
        std::size_t read = 0;
        for (; !error && it != fs::directory_iterator() && read < kMaxRootEntries; it.increment(error)) {
            ++read;
            if (is_plain_folder(*it))
                found.push_back(it->path());
        }
    }
    std::set<std::string> seen;
    for (auto& folder : found)
        if (keep_new_path(seen, folder))
            result.folders.push_back(std::move(folder));
    if (result.folders.size() >= 2) {
        std::vector<std::pair<std::string, fs::path>> named;
        for (auto& folder : result.folders)
            named.emplace_back(folder_name(folder), std::move(folder));
        std::stable_sort(
            named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        result.folders.clear();
        for (auto& [name, folder] : named)
            if (result.folders.empty() || !same_folder(result.folders.back(), folder))
                result.folders.push_back(std::move(folder));
    }
    if (result.folders.size() > kMaxSearchFolders) {
        result.folders.resize(kMaxSearchFolders);
        result.limited = true;
    }
    return result;
}

std::optional<bool> log_kind(std::string_view file_name)
{
    auto lower = ascii_lower(file_name);
    if (matches_after_last(lower, "application"))
        return true;
    if (matches_after_last(lower, "notifications"))
        return false;
    return std::nullopt;
}

std::vector<LogFile> list_logs(const fs::path& folder)
{
    std::vector<LogFile> logs;
    int fd = open_leaving_access_time(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return logs;
    std::unique_ptr<DIR, FolderCloser> listing(::fdopendir(fd));
    if (!listing) {
        ::close(fd);
        return logs;
    }
    std::size_t read = 0;
    while (read < kMaxFolderListing) {
        const dirent* entry = ::readdir(listing.get());
        if (!entry)
            break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        ++read;
        if (!is_plain_file_entry(folder, *entry) || !base::check_utf8(name))
            continue;
        if (auto application = log_kind(name))
            logs.push_back(LogFile { folder / name, *application });
    }
    return logs;
}

ReadingResult read_folders(const std::vector<fs::path>& folders, const ReadLimits& limits,
    const std::function<void(std::vector<LogEntry>&)>& fold)
{
    ReadingResult result;
    std::uint64_t bytes_left = kByteBudget;
    auto out_of_time = [&] { return std::chrono::steady_clock::now() - limits.started > limits.time_limit; };

    for (const auto& folder : folders) {
        if (out_of_time() || bytes_left == 0 || result.files >= kMaxFiles) {
            result.limited = true;
            break;
        }
        auto logs = list_logs(folder);
        if (std::none_of(logs.begin(), logs.end(), [](const LogFile& log) { return log.application; }))
            continue;
        std::stable_sort(logs.begin(), logs.end(), [](const LogFile& a, const LogFile& b) {
            if (a.application != b.application)
                return a.application;
            return a.path < b.path;
        });

        std::vector<LogEntry> entries;
        bool complete = true;
        bool files_exhausted = false;
        for (const auto& log : logs) {
            if (result.files >= kMaxFiles) {
                result.limited = true;
                files_exhausted = true;
                break;
            }
            auto first = file_status(log.path);
            if (first && take_from_cache(log.path, *first, bytes_left, entries)) {
                bytes_left -= first->size;
                ++result.files;
                continue;
            }
            auto skip = [&] {
                result.limited = true;
                ++result.files;
                if (log.application)
                    complete = false;
            };
            // The status just read stands for the second look unless it could not be read.
            auto status = first ? first : file_status(log.path);
            if (!status || status->size > kMaxFileBytes || status->size > bytes_left) {
                skip();
                continue;
            }
            bytes_left -= status->size;
            base::UniqueFd fd(open_log(log.path));
            if (fd.get() < 0) {
                bytes_left += status->size;
                skip();
                continue;
            }
            auto before = entries.size();
            auto outcome = read_log(fd.get(), status->size, log.application, entries, entries.size(), limits);
            if (!outcome.complete) {
                result.limited = true;
                if (log.application)
                    complete = false;
            }
            if (outcome.dropped)
                result.limited = true;
            if (outcome.complete && !outcome.dropped && first)
                store_in_cache(log.path, *first,
                    std::vector<LogEntry>(
                        entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()),
                    before);
            ++result.files;
        }
        if (complete)
            fold(entries);
        if (files_exhausted)
            break;
    }
    return result;
}

CacheCounts parse_cache_counts()
{
    auto cache = parse_cache().read();
    if (!cache)
        return CacheCounts { 0, 0, false };
    return CacheCounts { (*cache)->files.size(), (*cache)->entries, true, (*cache)->hits };
}

bool parse_cache_holds(const fs::path& path)
{
    auto cache = parse_cache().read();
    return cache && (*cache)->files.contains(path);
}

void clear_parse_cache()
{
    auto cache = parse_cache().lock_taking_over();
    cache->files.clear();
    cache->entries = 0;
    cache->hits = 0;
    parse_cache().clear_poison();
}

}
