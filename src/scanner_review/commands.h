#pragma once

// The Scan Review page's commands. Each acts only for the window "main" while reviewer access is
// unlocked ("Unlock reviewer access first." otherwise) and works on the one store of the process.

#include "base/json.h"
#include "base/result.h"
#include "scanner_review/record.h"
#include "scanner_review/store.h"
#include "shell/app.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace scanner_review {

inline constexpr std::string_view kUnlockReviewer = "Unlock reviewer access first.";
// The largest PNG the image command sends (32 MiB).
inline constexpr std::uint64_t kImageAnswerLimit = kLargestImage;
// Records in one page of the list.
inline constexpr std::size_t kPageSize = 30;

// The page object of the review list: the store's state, counts per outcome and source, and at
// most 30 records passing the outcome filter ("all" or an exact outcome) and the query (a
// substring of the record's lower-cased search text), newest first from `offset`.
Result<base::json::Value> list(
    const shell::AppHandle& app, const std::string& outcome, const std::string& query, std::uint64_t offset);

Result<base::json::Value> list_command(
    const shell::Window& caller, const std::string& outcome, const std::string& query, std::uint64_t offset);
// A "data:image/png;base64," URL of the record's PNG, or null when its image is not ready.
Result<base::json::Value> image_command(const shell::Window& caller, const std::string& id);
// The updated record as compact JSON.
Result<shell::RawJson> label_command(
    const shell::Window& caller, const std::string& id, Annotation annotation);
Result<void> delete_command(const shell::Window& caller, const std::string& id);
Result<void> recording_command(const shell::Window& caller, bool enabled);
Result<base::json::Value> clear_command(const shell::Window& caller, bool confirmed);
// Creates the images folder and asks the desktop to open it; answered on the dispatching thread.
Result<void> folder_command(const shell::Window& caller);

// How the desktop opens a folder (the program sets its opener at start-up); until one is set, or
// when it fails, the folder command answers "The scan images folder could not be opened in File
// Explorer.".
using FolderOpener = std::function<Result<void>(const std::filesystem::path& folder)>;
void set_folder_opener(FolderOpener opener);

}
