#include "main/headless_console.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace main {

namespace {

    std::string state_line(shell::headless::Backend& backend)
    {
        shell::Json tray = shell::Json::array();
        for (const auto& icon : backend.tray_driver().icons())
            tray.push_back(icon.id);
        shell::Json windows = shell::Json::array();
        for (const char* label : { "main", "overlay", "tactical", "scanner", "scanner-tags" }) {
            if (auto window = backend.window_state(label))
                windows.push_back({ { "label", label }, { "visible", window->visible } });
        }
        return shell::Json { { "tray", tray }, { "windows", windows } }.dump();
    }

}

bool console_requested()
{
    const char* value = std::getenv("TOLLENBROOK_HEADLESS_CONSOLE");
    return value != nullptr && std::string_view(value) == "1";
}

void start_headless_console(std::shared_ptr<shell::headless::Backend> backend)
{
    // Reads until the input ends; the process may end while it waits for a line.
    std::thread([backend = std::move(backend)] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "state") {
                std::string text = state_line(*backend) + "\n";
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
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

}
