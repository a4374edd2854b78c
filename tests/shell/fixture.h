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
#include "shell_headless/headless.h"

namespace shell_test {

// A temporary folder that becomes HOME, the XDG folders and the runtime folder for one test.
class TempHome {
public:
    TempHome()
    {
        for (auto [variable, sub] : { std::pair { "HOME", "" }, { "XDG_CONFIG_HOME", "config" },
                 { "XDG_DATA_HOME", "data" }, { "XDG_RUNTIME_DIR", "run" } }) {
            auto folder = m_root.path() / sub;
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            ::setenv(variable, folder.c_str(), 1);
        }
    }
    const std::filesystem::path& root() const { return m_root.path(); }

private:
    test_support::TempFolder m_root;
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
        : m_backend(std::make_shared<shell_headless::Backend>())
    {
        shell::Builder builder(context ? std::move(*context) : test_context(), m_backend);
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
        m_app = std::make_unique<shell::App>(std::move(*app));
        m_handle = std::make_unique<shell::AppHandle>(m_app->handle());
        m_loop = std::thread([this] {
            m_result = m_app->run([this](const shell::AppHandle&, const shell::RunEvent& event) {
                ++m_exit_events;
                m_exit_code_seen = event.code;
            });
        });
        ready_future.wait();
    }
    ~RunningApp() { stop(); }

    // Ends the loop (if still running) and waits for it.
    Result<int> stop()
    {
        if (m_loop.joinable()) {
            (void)m_handle->exit(0);
            m_loop.join();
        }
        return m_result;
    }
    void join()
    {
        if (m_loop.joinable())
            m_loop.join();
    }

    const shell::AppHandle& app() const { return *m_handle; }
    shell_headless::Backend& backend() { return *m_backend; }
    int exit_events() const { return m_exit_events; }
    int exit_code_seen() const { return m_exit_code_seen; }
    // Waits until every task posted so far has run on the main thread.
    void drain()
    {
        std::promise<void> done;
        auto future = done.get_future();
        ASSERT_TRUE(m_handle->run_on_main_thread([&] { done.set_value(); }).has_value());
        future.wait();
    }

private:
    std::shared_ptr<shell_headless::Backend> m_backend;
    std::unique_ptr<shell::App> m_app;
    std::unique_ptr<shell::AppHandle> m_handle;
    std::thread m_loop;
    Result<int> m_result = 0;
    int m_exit_events = 0;
    int m_exit_code_seen = -1;
};

}
