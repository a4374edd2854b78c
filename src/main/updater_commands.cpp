#include "main/updater_commands.h"

#include "engine/settings_commit.h"

#include <filesystem>

namespace main {

boost::asio::awaitable<Result<base::json::Value>> updater_check(shell::Window caller)
{
    auto checking = updates::updater_check(caller.app_handle());
    co_return co_await std::move(checking);
}

boost::asio::awaitable<Result<void>> updater_install(shell::Window caller, engine::Shared engine)
{
    shell::AppHandle app = caller.app_handle();
    auto road = app.try_state<engine::SettingsRoad>();
    std::error_code ignored;
    updates::InstallInputs inputs { app, std::move(engine), road ? road->place() : settings_store::Place {},
        std::filesystem::read_symlink("/proc/self/exe", ignored) };
    auto installing = updates::updater_install(std::move(inputs));
    co_return co_await std::move(installing);
}

boost::asio::awaitable<Result<bool>> updater_cancel(shell::Window caller)
{
    auto cancelling = updates::updater_cancel(caller.app_handle());
    co_return co_await std::move(cancelling);
}

Result<base::json::Value> updater_progress(const shell::Window& caller)
{
    return updates::updater_progress(caller.app_handle());
}

}
