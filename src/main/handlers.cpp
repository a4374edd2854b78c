#include "main/handlers.h"

#include "commands/app_commands.h"
#include "engine/engine.h"
#include "engine/settings_commit.h"
#include "groups/start.h"
#include "mobile/mobile.h"
#include "scanner/scanner.h"
#include "tactical/tactical.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace main {

void show_main_window(const shell::AppHandle& app)
{
    auto window = app.get_window("main");
    if (!window)
        return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

namespace {

    // The tray lives until the process ends, and so does the application it serves. The handle waits
    // here instead of inside the tray's own callbacks, which the application owns: a tray that held its
    // application would keep it alive in a cycle.
    std::mutex& tray_lock()
    {
        static std::mutex lock;
        return lock;
    }

    std::optional<shell::AppHandle>& tray_application()
    {
        static std::optional<shell::AppHandle> app;
        return app;
    }

    std::optional<shell::AppHandle> tray_owner()
    {
        std::lock_guard guard(tray_lock());
        return tray_application();
    }

}

Result<void> tray(const shell::AppHandle& app)
{
    {
        std::lock_guard guard(tray_lock());
        tray_application() = app;
    }
    shell::TrayConfig config;
    config.id = "tollenbrook";
    config.tooltip = "Tollenbrook";
    config.menu = { { "show", "Open Tollenbrook", true }, { "quit", "Quit", true } };
    config.menu_on_left_click = false;
    config.icon = app.context().default_icon;
    config.on_menu = [](const shell::MenuEvent& event) {
        if (auto owner = tray_owner())
            tray_menu_event(*owner, event);
    };
    config.on_icon = [](const shell::TrayIconEvent& event) {
        if (auto owner = tray_owner())
            tray_icon_event(*owner, event);
    };
    TRY(app.tray().create(std::move(config)));
    // Without a tray the main window's close is the way out; the user is told once, and again when
    // a tray comes or goes. A main window hidden in a tray that goes away comes back minimised:
    // nothing else would show it.
    auto tell = [](bool reachable) {
        std::fprintf(stderr, "%s\n",
            reachable ? "Tollenbrook: a tray is available; closing the main window keeps Tollenbrook "
                        "running in the tray, and its menu's \"Quit\" ends it."
                      : "Tollenbrook: no tray is available; closing the main window ends Tollenbrook.");
        std::fflush(stderr);
        auto owner = tray_owner();
        if (reachable || !owner)
            return;
        if (auto window = owner->get_window("main")) {
            if (auto visible = window->is_visible(); visible && !*visible) {
                (void)window->minimize();
                (void)window->show();
            }
        }
    };
    if (!app.tray().reachable() && app.tray().settled())
        tell(false);
    app.tray().on_reachable_changed(tell);
    return {};
}

void quit(const shell::AppHandle& app)
{
    // The settings are saved under the Engine lock; a poisoned lock skips the save, and a failed
    // save still ends the program.
    auto shared = app.state<base::Guarded<engine::Engine>>();
    auto road = app.state<engine::SettingsRoad>();
    if (shared && road) {
        if (auto engine = (*shared)->lock())
            (void)engine::commit_settings(**engine, (*engine)->settings, (*road)->place());
    }
    commands::exit_program(app, 0);
}

void tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event)
{
    if (event.id == "show") {
        show_main_window(app);
    } else if (event.id == "quit") {
        quit(app);
    }
}

void tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event)
{
    if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left
        && event.state == shell::ButtonState::released)
        show_main_window(app);
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>&, const std::string&)
{
    auto window = app.get_window("main");
    if (!window)
        return;
    (void)window->show();
    (void)window->set_focus();
}

void window_event(const shell::Window& window, shell::WindowEvent& event)
{
    const std::string& label = window.label();
    if (label == "main") {
        if (auto* focus = std::get_if<shell::FocusChanged>(&event)) {
            if (focus->focused)
                request_attention(window.app_handle(), false);
        } else if (auto* close = std::get_if<shell::CloseRequested>(&event)) {
            // The program lives on in the tray; where no tray can show it, closing is quitting.
            close->prevent_close();
            if (!window.app_handle().tray().reachable())
                quit(window.app_handle());
        } else if (std::holds_alternative<shell::Destroyed>(event)) {
            commands::exit_program(window.app_handle(), 0);
        }
        return;
    }
    if (label == "tactical") {
        // The map's window is kept for the next opening: a close from its frame closes the map.
        if (auto* close = std::get_if<shell::CloseRequested>(&event)) {
            close->prevent_close();
            auto app = window.app_handle();
            if (auto engine = app.state<commands::EngineState>()) {
                commands::AppEvents events(app);
                tactical::close(app, *engine, events, true);
            }
        }
        return;
    }
    // The card and the pinned cards refuse a close from their frame and close their card instead.
    bool pinned_card = label.size() >= 12 && label.starts_with("scanner-pin-");
    if (label == "scanner" || pinned_card) {
        if (auto* close = std::get_if<shell::CloseRequested>(&event)) {
            close->prevent_close();
            auto app = window.app_handle();
            if (auto scanner = app.try_state<scanner::Scanner>()) {
                if (pinned_card)
                    scanner->close_saved(app, label);
                else
                    scanner->close_card(app);
            }
        }
    }
}

void run_event(const shell::AppHandle& app, const shell::RunEvent& event)
{
    if (event.kind == shell::RunEvent::Kind::exit) {
        groups::close_presence(app);
        // Phones lose their page with the program; the listening socket goes first.
        mobile::stop_sharing(app);
    }
}

void request_attention(const shell::AppHandle& app, bool on)
{
    (void)app.run_on_main_thread([app, on] { flash_main_window(app, on); });
}

void flash_main_window(const shell::AppHandle& app, bool on)
{
    auto window = app.get_window("main");
    if (!window)
        return;
    if (on) {
        if (auto focused = window->is_focused(); focused && *focused)
            return;
    }
    (void)window->request_user_attention(on);
}

}
