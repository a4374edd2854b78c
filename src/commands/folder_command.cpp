#include "commands/folder_command.h"

#include "base/encoding.h"

namespace commands {

std::string_view folder_dialog_title(std::string_view language)
{
    if (language == "tr")
        return "Tarkov ekran görüntüsü klasörü";
    if (language == "de")
        return "Tarkov-Screenshot-Ordner";
    return "Tarkov screenshot folder";
}

Result<base::json::Value> choose_folder(const shell::Window& caller, const engine::Shared& engine)
{
    std::string language;
    {
        // Held only for the copy: the dialog may stay open for minutes.
        auto locked = engine->read();
        if (!locked)
            return base::error_message("error.state");
        language = (*locked)->settings.language;
    }
    auto picked = caller.app_handle().dialogs().pick_folder(
        shell::FolderDialog { std::string(folder_dialog_title(language)), std::nullopt });
    if (!picked)
        return base::json::Value();
    return base::json::Value(base::to_valid_utf8(picked->native()));
}

}
