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

    // The size taken is a hint: the file may grow or shrink meanwhile. Kernel files report 0 and
    // some of them answer only the first read, so those start with room for the whole text. The
    // room is reserved, never zero-filled: filling a gigabyte first would come before the first
    // look at the stop and make a cancel wait for it.
    constexpr std::size_t kUnsizedFirstRead = 64 * 1024;
    std::size_t room_end = expected_size == 0
        ? std::min(kUnsizedFirstRead, limit == kNoReadLimit ? limit : limit + 1)
        : static_cast<std::size_t>(expected_size) + 1;
    std::string bytes;
    bytes.reserve(room_end);
    std::size_t filled = 0;
    for (;;) {
        if (filled == room_end) {
            if (room_end > limit)
                return too_large();
            std::size_t grown = std::max<std::size_t>(room_end * 2, 4096);
            room_end = limit == kNoReadLimit ? grown : std::min(grown, limit + 1);
            bytes.reserve(room_end);
        }
        if (stop.stop_requested())
            return std::unexpected(ReadFailure { ReadFailure::Kind::read_failed, "cancelled" });
        // In parts, so that a stop is seen within one part of a large file.
        constexpr std::size_t kPart = 16 * 1024 * 1024;
        std::size_t room = std::min(room_end - filled, kPart);
        ssize_t got = 0;
        int read_error = 0;
        bytes.resize_and_overwrite(filled + room, [&](char* out, std::size_t) {
            got = ::read(fd.get(), out + filled, room);
            read_error = errno;
            return filled + (got > 0 ? static_cast<std::size_t>(got) : 0);
        });
        if (got < 0) {
            if (read_error == EINTR)
                continue;
            return failed(ReadFailure::Kind::read_failed, read_error);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit)
        return too_large();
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
