#include "base/app_data.h"

#include <cstdlib>

namespace base {

namespace {

    std::filesystem::path absolute_from_environment(const char* name)
    {
        const char* value = std::getenv(name);
        if (value == nullptr)
            return {};
        std::filesystem::path path(value);
        // Relative values are invalid for the XDG variables and must be ignored, not resolved against
        // whatever the working folder happens to be.
        return path.is_absolute() ? path : std::filesystem::path {};
    }

    std::expected<std::filesystem::path, std::string> app_data_folder(
        const char* variable, const char* fallback)
    {
        auto base = absolute_from_environment(variable);
        if (base.empty()) {
            auto home = absolute_from_environment("HOME");
            if (home.empty())
                return std::unexpected(std::string("application data folder unavailable: neither ") + variable
                    + " nor HOME names an absolute folder");
            base = home / fallback;
        }
        return base / kAppIdentifier;
    }

}

std::expected<std::filesystem::path, std::string> roaming_app_data_folder()
{
    return app_data_folder("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> local_app_data_folder()
{
    return app_data_folder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path temporary_folder()
{
    std::error_code failed;
    auto folder = std::filesystem::temp_directory_path(failed);
    return failed ? std::filesystem::path("/tmp") : folder;
}

}
