#pragma once

// The GTK3 + WebKitGTK back end of the shell: each window a GTK window holding a web view, pages
// served from the context's asset source under the app origin through a custom scheme, commands
// as promises (a script message handler with reply), events pushed into the pages by calling
// their dispatch function with the payload as an argument.
//
// All windows share one web context and, as related views, one web process. Only pages of the
// app origin reach the host; navigation off the app origin and new windows are refused.
//
// Page side (the bridge script injected into app pages):
//   window.__TOLLENBROOK__.invoke(command, args)   -> Promise of the answer
//   window.__TOLLENBROOK__.listen(event, handler)  -> Promise of the listener id
//   window.__TOLLENBROOK__.unlisten(event, id), .emit(event, payload)

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.h"

namespace shell_gtk {

struct Options {
    // Website data (cookies, local storage, caches) lives below this folder, which the program
    // takes from its local application-data folder; nothing means the data is ephemeral (kept in
    // memory only), as tests want.
    std::optional<std::filesystem::path> data_dir;
    // Decided once, before the first view exists. Off suits virtual displays without GL.
    bool hardware_acceleration = true;
    // The web processes' sandbox. Off only where it cannot start (some containers).
    bool sandbox = true;
    // The tray is exported through a StatusNotifier item only when a host is on the session bus.
    bool use_session_bus = true;
};

// Whether a display can be opened (DISPLAY or WAYLAND_DISPLAY reachable). Safe before any back end.
bool display_available();

class Backend final : public shell::Backend {
public:
    explicit Backend(Options options = {});
    ~Backend() override;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Opens the display. Fails with a text when there is none; no other call is valid then.
    Result<void> open();

    // shell::Backend
    void attach(std::weak_ptr<shell::BackendHost> host) override;
    void run(std::function<void()> ready) override;
    bool post(std::function<void()> task) override;
    void quit() override;
    Result<std::unique_ptr<shell::NativeWindow>> create_window(const shell::WindowConfig& config) override;
    std::vector<shell::Monitor> monitors() override;
    std::optional<shell::Monitor> primary_monitor() override;
    shell::TrayFacility& tray() override;
    shell::GlobalShortcutFacility& global_shortcuts() override;
    shell::DialogFacility& dialogs() override;
    shell::NotificationFacility& notifications() override;
    shell::MessageBoxFacility& message_boxes() override;

    // Diagnostics and tests, on the main thread: a PNG of the window's page; the page's title.
    void snapshot_png(std::string_view label, std::function<void(Result<std::string>)> done);
    Result<std::string> page_title(std::string_view label) const;
#ifdef TOLLENBROOK_TEST_HOOKS
    // Loads `html` as if it came from `base_uri`, bypassing the origin rule for this one load:
    // the way tests put a foreign page into a window. Only in builds with the test hooks.
    Result<void> load_foreign_html(
        std::string_view label, const std::string& html, const std::string& base_uri);
    // Calls a command as the page of window `label` would, from the app origin; `reply` gets the
    // answer on the main thread.
    void invoke_as_page(std::string_view label, const std::string& command, shell::InvokePayload payload,
        std::function<void(const Result<shell::RawJson>&)> reply);
    // From now on the events handed to each window's page are kept; `take_delivered` hands over
    // those of one window since its last call.
    void record_deliveries();
    std::vector<shell::Event> take_delivered(std::string_view label);
#endif
    // Whether the tray was exported to a StatusNotifier host.
    bool tray_exported() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The message box facility on its own, usable before any shell or back end exists: a GTK dialog
// when a display can be opened, the standard error stream otherwise.
shell::MessageBoxFacility& standalone_message_boxes();

}
