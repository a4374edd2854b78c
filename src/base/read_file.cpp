#include "base/read_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t limit)
{
    // Non-blocking, so that opening a FIFO in the file's place does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    auto fail = [&](std::string text) -> Result<std::optional<std::string>> {
        ::close(fd);
        return std::unexpected(std::move(text));
    };
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return fail("cannot inspect " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return fail(path.string() + " is not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > limit)
        return fail(path.string() + " is larger than " + std::to_string(limit) + " bytes");
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return fail("cannot read " + path.string() + ": " + std::strerror(errno));
        }
        if (count == 0)
            break;
        // A file that grows while it is read is held to the same limit.
        if (bytes.size() + static_cast<std::size_t>(count) > limit)
            return fail(path.string() + " is larger than " + std::to_string(limit) + " bytes");
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit)
{
    auto read = read_regular_file(path, limit);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

}
