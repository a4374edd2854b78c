#include "main/headless_console.h"

#include "main/handlers.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace main {

namespace {

    std::mutex& commands_lock()
    {
        static std::mutex lock;
        return lock;
    }
    std::vector<std::string>& commands_seen()
    {
        static std::vector<std::string> seen;
        return seen;
    }

    void answer(const std::string& line)
    {
        std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    std::string commands_line()
    {
        std::lock_guard guard(commands_lock());
        return base::json::Value(commands_seen()).dump();
    }

    std::string state_line(shell::headless::Backend& backend)
    {
        base::json::Value tray = base::json::Value::array();
        for (const auto& icon : backend.tray_driver().icons())
            tray.push_back(icon.id);
        base::json::Value windows = base::json::Value::array();
        for (const char* label : { "main", "overlay", "tactical", "scanner", "scanner-tags" }) {
            if (auto window = backend.window_state(label))
                windows.push_back({ { "label", label }, { "visible", window->visible } });
        }
        return base::json::Value { { "tray", tray }, { "windows", windows } }.dump();
    }

    std::string state_line(const shell::AppHandle& app)
    {
        base::json::Value windows = base::json::Value::array();
        for (const auto& window : app.windows()) {
            auto visible = window.is_visible();
            windows.push_back({ { "label", window.label() }, { "visible", visible && *visible } });
        }
        return base::json::Value { { "tray", base::json::Value::array() }, { "windows", windows } }.dump();
    }

    // Runs `work` on the main thread, which calls `reply` once with the answer line.
    void on_main(const shell::AppHandle& app, std::function<void(std::function<void(std::string)>)> work)
    {
        auto line = std::make_shared<std::promise<std::string>>();
        auto future = line->get_future();
        auto queued = app.run_on_main_thread([work = std::move(work), line] {
            work([line](std::string text) { line->set_value(std::move(text)); });
        });
        answer(queued ? future.get() : "error: " + queued.error());
    }

}

bool console_requested()
{
    const char* value = std::getenv("TOLLENBROOK_HEADLESS_CONSOLE");
    return value != nullptr && std::string_view(value) == "1";
}

bool record_command(shell::Invoke& call)
{
    std::lock_guard guard(commands_lock());
    commands_seen().push_back(call.window_label + ":" + call.command);
    return false;
}

void start_headless_console(std::shared_ptr<shell::headless::Backend> backend)
{
    // Reads until the input ends; the process may end while it waits for a line.
    std::thread([backend = std::move(backend)] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "state") {
                answer(state_line(*backend));
            } else if (line == "commands") {
                answer(commands_line());
            } else if (line.starts_with("tray ")) {
                backend->tray_driver().choose("tollenbrook", line.substr(5));
            } else if (line == "tray-click") {
                backend->tray_driver().use("tollenbrook",
                    { shell::TrayIconEvent::Kind::click, shell::MouseButton::left,
                        shell::ButtonState::released });
            } else if (line.starts_with("close ")) {
                backend->user_close(line.substr(6));
            } else if (line.starts_with("focus ")) {
                backend->user_focus(line.substr(6));
            }
        }
    }).detach();
}

void start_desktop_console(std::shared_ptr<shell_gtk::Backend> backend, const shell::AppHandle& app)
{
    std::thread([backend = std::move(backend), app] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "state") {
                answer(state_line(app));
            } else if (line == "commands") {
                answer(commands_line());
            } else if (line.starts_with("tray ")) {
                shell::MenuEvent event { line.substr(5) };
                (void)app.run_on_main_thread([app, event] { tray_menu_event(app, event); });
            } else if (line == "tray-click") {
                (void)app.run_on_main_thread([app] {
                    tray_icon_event(app,
                        { shell::TrayIconEvent::Kind::click, shell::MouseButton::left,
                            shell::ButtonState::released });
                });
            } else if (line.starts_with("title ")) {
                std::string label = line.substr(6);
                on_main(app, [backend, label](auto reply) {
                    auto title = backend->page_title(label);
                    reply(title ? *title : "error: " + title.error());
                });
            } else if (line.starts_with("snapshot ")) {
                std::string rest = line.substr(9);
                auto space = rest.find(' ');
                if (space == std::string::npos) {
                    answer("error: snapshot needs a label and a path");
                    continue;
                }
                std::string label = rest.substr(0, space);
                std::string path = rest.substr(space + 1);
                on_main(app, [backend, label, path](auto reply) {
                    backend->snapshot_png(label, [reply, path](Result<std::string> png) {
                        if (!png)
                            return reply("error: " + png.error());
                        std::ofstream out(path, std::ios::binary | std::ios::trunc);
                        out.write(png->data(), static_cast<std::streamsize>(png->size()));
                        out.close();
                        reply(out ? "ok" : "error: cannot write " + path);
                    });
                });
            }
        }
    }).detach();
}

}
