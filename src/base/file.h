#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace base {

// Why a file could not be read. `message` is the system's text for the failure, or "larger than
// N bytes" for a file over the limit.
struct ReadFailure {
    enum class Kind {
        missing, // no file by that name
        open_failed, // it exists but cannot be opened
        read_failed, // opened, but not a regular file or a read failed
        too_large, // holds more than the limit
    };
    Kind kind = Kind::read_failed;
    std::string message;
};

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// The most a state file (settings, protected records) is read to; each is far smaller, and a
// larger one is damage, not something to fill memory with.
inline constexpr std::size_t kStateFileLimit = 16 * 1024 * 1024;

// The whole content of a regular file, at most `limit` bytes. It reads at most one byte past the
// limit, so a file that grows while it is read is still refused and never loaded whole. A stop
// requested meanwhile ends the read with `read_failed` and the text "cancelled".
std::expected<std::string, ReadFailure> read_file(
    const std::filesystem::path& path, std::size_t limit = kNoReadLimit, std::stop_token stop = {});

// Writes all of `bytes` to `fd`, retrying after interruptions and short writes. The error is the
// system's text.
Result<void> write_all(int fd, std::string_view bytes);
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// The system's text for an errno value.
std::string system_error_text(int error_number);

}
