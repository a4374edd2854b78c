#include "quest_logs/command.h"

#include "base/error.h"
#include "base/result.h"
#include "quest_logs/quest_logs.h"

namespace quest_logs {

Result<shell::RawJson> retrieve_quests_command(const shell::Window& caller, std::optional<bool> choose_folder)
{
    try {
        auto app = caller.app_handle();
        auto pick = [&](std::string_view title) {
            return app.dialogs().pick_folder(shell::FolderDialog { std::string(title), std::nullopt });
        };
        auto answer = TRY(retrieve_quests(choose_folder, pick));
        return shell::RawJson { std::move(answer) };
    } catch (...) {
        return base::error_message("quests.logsUnavailable");
    }
}

}
