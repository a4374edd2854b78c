#pragma once

// The settings store's only ways to the disk. Production code uses the real disk; a test can wrap it
// and make one step fail or hand back other bytes, which real files cannot be made to do on demand.

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace settings_store {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The whole file, or nullopt when there is none; any other failure is an error.
    virtual Result<std::optional<std::string>> read_file(const std::filesystem::path& path) = 0;
    // Creates the folder with its missing parents; an existing folder is no error.
    virtual Result<void> create_folders(const std::filesystem::path& folder) = 0;
    // Creates or truncates the file, writes all of `bytes` and flushes them to the disk.
    virtual Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes) = 0;
    // Renames `from` over `to`, replacing it in one step.
    virtual Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

FileSystem& real_file_system();

}
