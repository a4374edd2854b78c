#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "shell/app.h"
#include "shell_gtk/gtk_backend.h"
#include "shell_gtk/testing/virtual_display.h"

namespace shell_gtk_test {

// One private X server for the whole test program; GTK and WebKit are bound to one display and
// one thread per process, so every test runs its shell on the test thread.
inline shell_gtk::testing::VirtualDisplay* display()
{
    static std::unique_ptr<shell_gtk::testing::VirtualDisplay> instance = [] {
        auto started = shell_gtk::testing::VirtualDisplay::start(true);
        if (!started) {
            ADD_FAILURE() << started.error();
            return std::unique_ptr<shell_gtk::testing::VirtualDisplay> {};
        }
        return std::move(*started);
    }();
    return instance.get();
}

// Front-end files served to the windows through the application's asset resolver.
inline std::shared_ptr<const shell::AssetSource> test_assets(
    std::map<std::string, std::string, std::less<>> files)
{
    std::map<std::string, assets::Bytes, std::less<>> bytes;
    for (auto& [key, text] : files)
        bytes[key] = assets::Bytes(text.begin(), text.end());
    return std::make_shared<const assets::MemorySource>(std::move(bytes));
}

inline shell::AppContext context_with(std::map<std::string, std::string, std::less<>> files)
{
    auto context
        = shell::app_context(test_assets(std::move(files)), { "https://updates.invalid/latest.json", "key" });
    EXPECT_TRUE(context.has_value());
    return std::move(*context);
}

inline shell_gtk::Options test_options()
{
    shell_gtk::Options options;
    options.hardware_acceleration = false; // Xvfb has no GL
    options.sandbox = true;
    return options;
}

// Runs a shell with these front-end files on the test thread until it exits: `setup` runs once the
// loop is ready (after the watchdog is armed), `handler` answers the program's commands,
// `shortcuts` sees the global shortcuts' presses and releases, `adjust` changes the context first.
inline Result<int> run_shell(std::shared_ptr<shell_gtk::Backend> backend,
    std::map<std::string, std::string, std::less<>> files,
    std::function<Result<void>(const shell::AppHandle&)> setup, shell::InvokeHandler handler = {},
    shell::ShortcutHandler shortcuts = {}, std::function<void(shell::AppContext&)> adjust = {});

// Ends the loop if a test has not finished within a minute, so a fault fails instead of hanging.
inline guint watchdog(const shell::AppHandle& app)
{
    auto* handle = new shell::AppHandle(app);
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, 60000,
        [](gpointer data) -> gboolean {
            ADD_FAILURE() << "the test did not finish in time";
            (void)static_cast<shell::AppHandle*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        },
        handle, [](gpointer data) { delete static_cast<shell::AppHandle*>(data); });
}

// Calls `check` on the loop every 20 ms until it answers true.
inline void poll_until(std::function<bool()> check)
{
    auto* held = new std::function<bool()>(std::move(check));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
            return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        held, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

inline Result<int> run_shell(std::shared_ptr<shell_gtk::Backend> backend,
    std::map<std::string, std::string, std::less<>> files,
    std::function<Result<void>(const shell::AppHandle&)> setup, shell::InvokeHandler handler,
    shell::ShortcutHandler shortcuts, std::function<void(shell::AppContext&)> adjust)
{
    auto context = context_with(std::move(files));
    if (adjust)
        adjust(context);
    shell::Builder builder(std::move(context), backend);
    // Removed once the shell has ended: a pending watchdog would keep the shell and its back end
    // (with their key grabs) alive, and fail whichever later test runs the loop a minute on.
    auto armed = std::make_shared<guint>(0);
    builder.setup([setup, armed](const shell::AppHandle& app) -> Result<void> {
        *armed = watchdog(app);
        return setup(app);
    });
    if (handler)
        builder.invoke_handler(std::move(handler));
    if (shortcuts)
        builder.on_global_shortcut(std::move(shortcuts));
    auto app = builder.build();
    if (!app)
        return std::unexpected(app.error());
    auto code = app->run();
    if (*armed)
        g_source_remove(*armed);
    return code;
}

// A backend on the test display.
inline std::shared_ptr<shell_gtk::Backend> open_backend()
{
    if (!display())
        return nullptr;
    auto backend = std::make_shared<shell_gtk::Backend>(test_options());
    if (auto opened = backend->open(); !opened) {
        ADD_FAILURE() << opened.error();
        return nullptr;
    }
    return backend;
}

}
