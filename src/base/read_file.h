#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace base {

// The whole content of a regular file, or nothing when it is missing, not a regular file or
// cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}
