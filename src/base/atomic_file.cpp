#include "base/atomic_file.h"

#include "base/file.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace base {

namespace {

    std::unexpected<std::string> failure(std::string_view what, const std::filesystem::path& path, int error)
    {
        return std::unexpected(std::string(what) + " " + path.string() + ": " + std::strerror(error));
    }

    // The content as one piece, written into `path`.
    ContentWriter whole(std::string_view bytes, const std::filesystem::path& path)
    {
        return [bytes, &path](int fd) -> std::expected<void, std::string> {
            if (auto written = write_all(fd, bytes); !written)
                return std::unexpected("cannot write " + path.string() + ": " + written.error());
            return {};
        };
    }

}

std::expected<UniqueFd, std::string> open_regular(const std::filesystem::path& path, int flags, mode_t mode)
{
    // Not following a link and not waiting for a reader: a pipe or a link to a device in the
    // file's place is refused at once instead of holding the writer for good.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
    if (fd.get() < 0) {
        if (errno == ENXIO || errno == ELOOP)
            return std::unexpected("cannot write " + path.string() + ": not a regular file");
        return failure("cannot create", path, errno);
    }
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return failure("cannot create", path, errno);
    if (!S_ISREG(info.st_mode))
        return std::unexpected("cannot write " + path.string() + ": not a regular file");
    int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0)
        (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

std::expected<UniqueFd, std::string> open_for_append(const std::filesystem::path& path)
{
    clear_the_way(path);
    return open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
}

bool clear_the_way(const std::filesystem::path& path)
{
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    if (error || status.type() == std::filesystem::file_type::not_found
        || status.type() == std::filesystem::file_type::regular)
        return false;
    // Only the program writes under this name: what else stands there is in the way of every
    // write. A folder that holds something is moved aside rather than emptied.
    std::string done;
    if (status.type() == std::filesystem::file_type::directory && !std::filesystem::is_empty(path, error)) {
        auto aside = path;
        aside += ".aside-" + random_uuid();
        std::filesystem::rename(path, aside, error);
        done = "moved aside to " + aside.string();
    } else {
        std::filesystem::remove(path, error);
        done = "removed";
    }
    if (error)
        std::fprintf(stderr, "files: %s is in the way of a write and could not be cleared: %s\n",
            path.c_str(), error.message().c_str());
    else
        std::fprintf(stderr, "files: %s was in the way of a write (not a regular file) and was %s\n",
            path.c_str(), done.c_str());
    return !error;
}

void flush_folder(const std::filesystem::path& folder)
{
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view extension)
{
    std::filesystem::path sibling = target;
    sibling.replace_extension(std::filesystem::path(std::string(extension)));
    return sibling;
}

std::expected<void, std::string> create_parent_folders(const std::filesystem::path& path)
{
    auto parent = path.parent_path();
    if (parent.empty())
        return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        return std::unexpected("cannot create folder " + parent.string() + ": " + error.message());
    return {};
}

std::expected<void, std::string> write_file_durably(
    const std::filesystem::path& path, std::string_view bytes, FileAccess access)
{
    return write_file_durably(path, whole(bytes, path), access);
}

std::expected<void, std::string> write_file_durably(
    const std::filesystem::path& path, const ContentWriter& write, FileAccess access)
{
    mode_t mode = access == FileAccess::Private ? 0600 : 0666;
    clear_the_way(path);
    auto opened = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!opened)
        return std::unexpected(opened.error());
    UniqueFd fd = std::move(*opened);
    // An existing file keeps its old mode through O_TRUNC; private state must not stay readable.
    if (access == FileAccess::Private && ::fchmod(fd.get(), 0600) != 0)
        return failure("cannot restrict", path, errno);

    if (auto written = write(fd.get()); !written)
        return written;
    if (::fsync(fd.get()) != 0)
        return failure("cannot flush", path, errno);
    // A failed close can be the only report of a failed write.
    if (fd.close() != 0)
        return failure("cannot close", path, errno);
    return {};
}

std::expected<void, std::string> replace_file(
    const std::filesystem::path& from, const std::filesystem::path& to)
{
    // A folder where the file goes would fail every replacement: it is cleared away (moved aside
    // when it holds something), and the rename goes on.
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(to, error)))
        clear_the_way(to);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return failure("cannot rename " + from.string() + " to", to, errno);
    flush_folder(to.parent_path());
    return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
    std::string_view bytes, std::string_view extension, FileAccess access)
{
    auto sibling = sibling_path(target, extension);
    return write_file_atomically(target, whole(bytes, sibling), extension, access);
}

namespace {

    // The atomic writes in progress, and whether the program is ending. Never destroyed: a detached
    // thread may still write while the process's statics go.
    struct Writes {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t running = 0;
        bool ending = false;
    };

    Writes& writes()
    {
        static auto* writes = new Writes();
        return *writes;
    }

    // One write in progress, unless the program is ending.
    class WriteInProgress {
    public:
        WriteInProgress()
        {
            std::lock_guard lock(writes().mutex);
            m_admitted = !writes().ending;
            writes().running += m_admitted;
        }
        ~WriteInProgress()
        {
            if (!m_admitted)
                return;
            std::lock_guard lock(writes().mutex);
            if (--writes().running == 0)
                writes().idle.notify_all();
        }
        WriteInProgress(const WriteInProgress&) = delete;
        WriteInProgress& operator=(const WriteInProgress&) = delete;
        bool admitted() const { return m_admitted; }

    private:
        bool m_admitted = false;
    };

    constexpr std::string_view kProgramEnding = "the program is ending";

}

void finish_writes(std::chrono::milliseconds limit)
{
    std::unique_lock lock(writes().mutex);
    writes().ending = true;
    if (!writes().idle.wait_for(lock, limit, [] { return writes().running == 0; }))
        std::fprintf(stderr, "files: a write was still in progress when the program ended\n");
}

#ifdef TOLLENBROOK_TEST_HOOKS
void allow_writes_again_for_tests()
{
    std::lock_guard lock(writes().mutex);
    writes().ending = false;
}
#endif

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
    const ContentWriter& write, std::string_view extension, FileAccess access)
{
    WriteInProgress writing;
    if (!writing.admitted())
        return std::unexpected(std::string(kProgramEnding));
    auto sibling = sibling_path(target, extension);
    if (sibling == target)
        return std::unexpected("cannot replace " + target.string() + " through itself");
    if (auto created = create_parent_folders(target); !created)
        return created;
    auto written = write_file_durably(sibling, write, access);
    if (written)
        written = replace_file(sibling, target);
    // A sibling left behind would stand beside the file until the next start tidies it.
    if (!written) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(sibling, ignored)))
            std::filesystem::remove(sibling, ignored);
    }
    return written;
}

std::expected<void, std::string> replace_report(
    const std::filesystem::path& target, std::string_view bytes, std::string_view extension)
{
    WriteInProgress writing;
    if (!writing.admitted())
        return std::unexpected(std::string(kProgramEnding));
    auto sibling = sibling_path(target, extension);
    // A report whose own extension is the sibling's keeps its name and gains one.
    if (sibling == target)
        sibling = target.string() + "." + std::string(extension);
    auto written = write_file_durably(sibling, bytes);
    if (written)
        written = replace_file(sibling, target);
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(sibling, ignored);
    }
    return written;
}

}
