#pragma once

#include "base/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace base {

// The most a state file (settings, protected records) is read to; each is far smaller, and a
// larger one is damage, not something to fill memory with.
inline constexpr std::size_t kStateFileLimit = 16 * 1024 * 1024;

// The whole content of a regular file of at most `limit` bytes; nothing when the file is missing.
// Anything else in its place (a folder, a FIFO, a device) or a larger file is an error, found
// without blocking on it and without reading past the limit.
Result<std::optional<std::string>> read_regular_file(
    const std::filesystem::path& path, std::size_t limit = kStateFileLimit);

// The same, with every failure read as nothing.
std::optional<std::string> read_whole_file(
    const std::filesystem::path& path, std::size_t limit = kStateFileLimit);

}
