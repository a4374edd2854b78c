#pragma once

// The "retrieve_quests" command as the command table calls it.

#include "base/result.h"
#include "shell/app.h"

#include <optional>

namespace quest_logs {

// Runs on the blocking pool; the picker belongs to the caller's application. Anything that escapes
// the retrieval is answered "quests.logsUnavailable".
Result<shell::RawJson> retrieve_quests_command(
    const shell::Window& caller, std::optional<bool> choose_folder);

}
