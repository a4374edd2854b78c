#pragma once

// Where the game's logs can lie: the chosen or remembered folder, the running game, the Steam
// libraries (native and in Wine prefixes) and the usual install folders on each drive of the Wine
// prefixes. Every source that fails is skipped silently.

#include "base/kept_files.h"
#include "base/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quest_logs {

inline constexpr std::size_t kMaxChosenFolderBytes = 4'096;
inline constexpr std::string_view kRememberedFolderFile = base::kept::quest_log_folder.name();
// The most that file is read to: a folder no longer than a path, every byte of it escaped.
inline constexpr std::size_t kRememberedFolderFileLimit = base::kept::quest_log_folder.cap;
static_assert(kRememberedFolderFileLimit == 6 * kMaxChosenFolderBytes + 64);
inline constexpr std::string_view kSteamAppId = "3932890";

// What the Windows product reads from the registry: the game's install locations and the Steam
// client's paths, in lookup order. This system has no registry to read; the default lookup answers
// nothing.
struct RegistryValues {
    std::vector<std::string> install_folders;
    std::vector<std::string> steam_roots;
};

struct DiscoverySources {
    std::function<RegistryValues()> registry = [] { return RegistryValues {}; };
    // The folder of the running game's executable.
    std::function<std::optional<std::filesystem::path>()> running_game_folder;
    // The retrieval's time budget ends here: the Steam libraries not reached by then are left out.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The running game's folder (see running_game_folder) and the empty registry.
DiscoverySources system_sources();

// The folder holding the executable of the first running process (in process id order) whose image
// is the game's, through Wine's drive mapping when the game runs under Wine or Proton.
std::optional<std::filesystem::path> running_game_folder();

// The game's folder from one process, or nothing when its image is not the game's.
std::optional<std::filesystem::path> game_folder_of_process(int pid);

// The log roots, existing folders only, first of each spelling (ASCII case ignored). With a chosen
// folder only that folder and its log subfolders are tried. Fails with "quests.logsNotFound" for a
// chosen folder longer than 4,096 bytes or when no root exists.
Result<std::vector<std::filesystem::path>> candidate_folders(const std::optional<std::string>& chosen,
    const std::filesystem::path& app_data_folder, const DiscoverySources& sources = system_sources());

// Every value that follows the quoted `key` (ASCII case ignored) in Valve KeyValues text, with
// doubled backslashes made single.
std::vector<std::string> vdf_values(std::string_view text, std::string_view key);

// The filter of the candidate list: an existing folder whose lower-cased path text is new.
bool keep_new_folder(std::set<std::string>& seen, const std::filesystem::path& path);

// The remembered folder, when the file holds exactly one JSON string no longer than a path; a file
// that holds anything else is set aside, so that the next choice does not overwrite it unseen.
std::optional<std::string> remembered_folder(const std::filesystem::path& app_data_folder);

// Writes the folder text in place as one JSON string and flushes it.
Result<void> remember_folder(
    const std::filesystem::path& app_data_folder, const std::filesystem::path& folder);

// A Windows drive path ("C:\Games\EFT", "d:/x") as seen inside a Wine prefix, or nothing for any
// other text.
std::optional<std::filesystem::path> path_in_wine_prefix(
    std::string_view windows_path, const std::filesystem::path& prefix);

}
