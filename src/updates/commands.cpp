#include "updates/commands.h"

#include "engine/settings_commit.h"

#include <filesystem>

namespace updates {

boost::asio::awaitable<Result<base::json::Value>> check_command(shell::Window caller)
{
    auto checking = updater_check(caller.app_handle());
    co_return co_await std::move(checking);
}

boost::asio::awaitable<Result<void>> install_command(shell::Window caller, engine::Shared engine)
{
    shell::AppHandle app = caller.app_handle();
    auto road = app.try_state<engine::SettingsRoad>();
    std::error_code ignored;
    InstallInputs inputs { app, std::move(engine), road ? road->place() : settings_store::Place {},
        std::filesystem::read_symlink("/proc/self/exe", ignored) };
    auto installing = updater_install(std::move(inputs));
    co_return co_await std::move(installing);
}

boost::asio::awaitable<Result<bool>> cancel_command(shell::Window caller)
{
    auto cancelling = updater_cancel(caller.app_handle());
    co_return co_await std::move(cancelling);
}

Result<base::json::Value> progress_command(const shell::Window& caller)
{
    return updater_progress(caller.app_handle());
}

}
