#pragma once

#include "support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app.h"
#include "shell/headless.h"

namespace shell_test {

// A temporary folder that becomes HOME, the XDG folders and the runtime folder for one test.
class TempHome {
public:
    TempHome()
    {
        for (auto [variable, sub] : { std::pair { "HOME", "" }, { "XDG_CONFIG_HOME", "config" },
                 { "XDG_DATA_HOME", "data" }, { "XDG_RUNTIME_DIR", "run" } }) {
            auto folder = root_.path() / sub;
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            ::setenv(variable, folder.c_str(), 1);
        }
    }
    const std::filesystem::path& root() const { return root_.path(); }

private:
    test_support::TempFolder root_;
};

inline shell::AppContext test_context()
{
    auto context
        = shell::app_context(shell::compiled_assets(), { "https://updates.invalid/latest.json", "key" });
    EXPECT_TRUE(context.has_value());
    return std::move(*context);
}

// Runs the shell's loop on a thread of its own, so the test body plays the part of the other
// threads. `setup` runs on the loop before anything else.
class RunningApp {
public:
    explicit RunningApp(std::function<void(shell::Builder&)> configure = {},
        std::function<void(const shell::AppHandle&)> setup = {},
        std::optional<shell::AppContext> context = {})
        : backend_(std::make_shared<shell::headless::Backend>())
    {
        shell::Builder builder(context ? std::move(*context) : test_context(), backend_);
        if (configure)
            configure(builder);
        std::promise<void> ready;
        auto ready_future = ready.get_future();
        builder.setup([setup, &ready](const shell::AppHandle& app) -> Result<void> {
            if (setup)
                setup(app);
            ready.set_value();
            return {};
        });
        auto app = builder.build();
        EXPECT_TRUE(app.has_value());
        app_ = std::make_unique<shell::App>(std::move(*app));
        handle_ = std::make_unique<shell::AppHandle>(app_->handle());
        loop_ = std::thread([this] {
            result_ = app_->run([this](const shell::AppHandle&, const shell::RunEvent& event) {
                ++exit_events_;
                exit_code_seen_ = event.code;
            });
        });
        ready_future.wait();
    }
    ~RunningApp() { stop(); }

    // Ends the loop (if still running) and waits for it.
    Result<int> stop()
    {
        if (loop_.joinable()) {
            (void)handle_->exit(0);
            loop_.join();
        }
        return result_;
    }
    void join()
    {
        if (loop_.joinable())
            loop_.join();
    }

    const shell::AppHandle& app() const { return *handle_; }
    shell::headless::Backend& backend() { return *backend_; }
    int exit_events() const { return exit_events_; }
    int exit_code_seen() const { return exit_code_seen_; }
    // Waits until every task posted so far has run on the main thread.
    void drain()
    {
        std::promise<void> done;
        auto future = done.get_future();
        ASSERT_TRUE(handle_->run_on_main_thread([&] { done.set_value(); }).has_value());
        future.wait();
    }

private:
    std::shared_ptr<shell::headless::Backend> backend_;
    std::unique_ptr<shell::App> app_;
    std::unique_ptr<shell::AppHandle> handle_;
    std::thread loop_;
    Result<int> result_ = 0;
    int exit_events_ = 0;
    int exit_code_seen_ = -1;
};

}
