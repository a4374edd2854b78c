#pragma once

// The system's folder dialog for the screenshot folder. It only answers the chosen path; the folder
// becomes the setting when the front-end saves the settings.

#include "base/json.h"
#include "base/result.h"
#include "engine/engine.h"
#include "shell/app.h"

#include <string_view>

namespace commands {

// The dialog's title in the settings' language: Turkish for exactly "tr", German for exactly "de",
// else English.
std::string_view folder_dialog_title(std::string_view language);

// Runs on the blocking pool and waits for the user: the chosen folder as text (bytes that are not
// UTF-8 become U+FFFD), or null when the dialog was cancelled.
Result<base::json::Value> choose_folder(const shell::Window& caller, const engine::Shared& engine);

}
