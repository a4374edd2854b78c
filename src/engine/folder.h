#pragma once

// Checks on the screenshot folder and on files taken from it. Links are refused anywhere on the
// way to the folder: the runtime deletes old screenshots in it, and a link could point that
// clean-up at another folder.

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace engine {

// The folder's canonical absolute path. "error.folder" when the path's own entry cannot be read,
// "error.directFolder" when it is a link or not a directory, or when the path as written passes
// through a link; the system's message when the canonical form cannot be made.
Result<std::string> check_folder(std::string_view folder);

// The entry exists and is neither a directory nor a link (the entry itself, not its target).
bool is_plain_file(const std::filesystem::path& path);

// Checks the new folder only when it differs from the old one and is not empty, and answers
// check_folder's error; otherwise nothing, even for a folder that no longer exists.
Result<void> folder_changed_check(std::string_view old_folder, std::string_view new_folder);

}
