#pragma once

// Shared libraries the program loads itself, with an optional check of their exact bytes.

#include "base/sha256.h"

#include <filesystem>
#include <optional>
#include <string>

namespace base {

struct Library {
    void* handle = nullptr;
};

// Loads the library at `path`. With `expected` its SHA-256 must match; the check and the load go
// through one descriptor, so the file cannot be swapped between them. Errors name the path.
Result<Library> load_library(
    const std::filesystem::path& path, const std::optional<Sha256Digest>& expected = std::nullopt);
void release_library(Library library);
// The address of an exported symbol, or null.
void* find_symbol(Library library, const char* name);

}
