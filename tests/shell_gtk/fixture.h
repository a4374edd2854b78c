#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <glib.h>

#include "shell/app.h"
#include "shell_gtk/backend.h"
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
            return std::unique_ptr<shell_gtk::testing::VirtualDisplay>{};
        }
        return std::move(*started);
    }();
    return instance.get();
}

// Front-end files served to the windows, by path.
class TestAssets final : public shell::AssetSource {
public:
    explicit TestAssets(std::map<std::string, shell::Asset> files) : files_(std::move(files)) {}
    std::optional<shell::Asset> get(std::string_view path) const override
    {
        auto found = files_.find(std::string(path));
        if (found == files_.end())
            return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, shell::Asset> files_;
};

inline shell::Asset text_asset(std::string text, std::string media_type)
{
    return {std::vector<std::uint8_t>(text.begin(), text.end()), std::move(media_type)};
}

inline shell::AppContext context_with(std::map<std::string, shell::Asset> files)
{
    auto context = shell::app_context(std::make_shared<TestAssets>(std::move(files)),
                                      {"https://updates.invalid/latest.json", "key"});
    EXPECT_TRUE(context.has_value());
    return std::move(*context);
}

inline shell_gtk::Options test_options()
{
    shell_gtk::Options options;
    options.hardware_acceleration = false;  // Xvfb has no GL
    options.sandbox = true;
    return options;
}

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

}
