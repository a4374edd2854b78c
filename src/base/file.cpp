#include "base/file.h"

#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

    std::unexpected<ReadFailure> failed(ReadFailure::Kind kind, int error_number)
    {
        return std::unexpected(ReadFailure { kind, system_error_text(error_number) });
    }

}

std::string system_error_text(int error_number) { return std::strerror(error_number); }

std::expected<std::string, ReadFailure> read_file(
    const std::filesystem::path& path, std::size_t limit, std::stop_token stop)
{
    // Non-blocking, so that a pipe in the file's place cannot hold the caller at open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return failed(errno == ENOENT ? ReadFailure::Kind::missing : ReadFailure::Kind::open_failed, errno);
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return failed(ReadFailure::Kind::read_failed, errno);
    if (S_ISDIR(info.st_mode))
        return failed(ReadFailure::Kind::read_failed, EISDIR);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(ReadFailure { ReadFailure::Kind::read_failed, "not a regular file" });
    auto too_large = [&] {
        return std::unexpected(
            ReadFailure { ReadFailure::Kind::too_large, "larger than " + std::to_string(limit) + " bytes" });
    };
    auto expected_size = static_cast<std::uint64_t>(info.st_size);
    if (expected_size > limit)
        return too_large();

    std::string bytes;
    std::size_t filled = 0;
    // The size taken is a hint: the file may grow or shrink meanwhile. Kernel files report 0 and
    // some of them answer only the first read, so those start with a buffer for the whole text.
    constexpr std::size_t kUnsizedFirstRead = 64 * 1024;
    bytes.resize(expected_size == 0 ? std::min(kUnsizedFirstRead, limit == kNoReadLimit ? limit : limit + 1)
                                    : static_cast<std::size_t>(expected_size) + 1);
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit)
                return too_large();
            std::size_t grown = std::max<std::size_t>(bytes.size() * 2, 4096);
            bytes.resize(limit == kNoReadLimit ? grown : std::min(grown, limit + 1));
        }
        if (stop.stop_requested())
            return std::unexpected(ReadFailure { ReadFailure::Kind::read_failed, "cancelled" });
        // In parts, so that a stop is seen within one part of a large file.
        constexpr std::size_t kPart = 16 * 1024 * 1024;
        ssize_t got = ::read(fd.get(), bytes.data() + filled, std::min(bytes.size() - filled, kPart));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return failed(ReadFailure::Kind::read_failed, errno);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit)
        return too_large();
    bytes.resize(filled);
    return bytes;
}

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        // A write that takes nothing would loop for ever.
        if (written == 0)
            return std::unexpected(system_error_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes)
{
    return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}
