#include "base/atomic_file.h"

#include "base/file.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0)
        return failure("cannot create", path, errno);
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

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
    const ContentWriter& write, std::string_view extension, FileAccess access)
{
    auto sibling = sibling_path(target, extension);
    if (sibling == target)
        return std::unexpected("cannot replace " + target.string() + " through itself");
    if (auto created = create_parent_folders(target); !created)
        return created;
    if (auto written = write_file_durably(sibling, write, access); !written)
        return written;
    return replace_file(sibling, target);
}

std::expected<void, std::string> replace_report(
    const std::filesystem::path& target, std::string_view bytes, std::string_view extension)
{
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
