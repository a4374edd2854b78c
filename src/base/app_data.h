#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// The sub-folder, named by the application identifier, that holds the program's own files.
inline constexpr std::string_view kAppIdentifier = "local.tollenbrook.desktop";

// Roaming application data (settings, caches that follow the user): $XDG_CONFIG_HOME, else
// ~/.config, followed by the application identifier. Fails when neither gives an absolute folder.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder();

// Local application data (machine-bound state such as unpacked runtimes and keys): $XDG_DATA_HOME,
// else ~/.local/share, followed by the application identifier.
std::expected<std::filesystem::path, std::string> local_app_data_folder();

// The system's temporary folder; "/tmp" when TMPDIR names no folder, so a broken variable never
// ends the program.
std::filesystem::path temporary_folder();

}
