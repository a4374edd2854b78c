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

#include "shell/desktop.h"

namespace shell_gtk {

using Options = shell::DesktopOptions;

// Whether a display can be opened (DISPLAY or WAYLAND_DISPLAY reachable). Safe before any back end.
bool display_available();

class Backend final : public shell::DesktopBackend {
public:
    explicit Backend(Options options = {});
    ~Backend() override;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // shell::DesktopBackend
    Result<void> open() override;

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

    void snapshot_png(std::string_view label, std::function<void(Result<std::string>)> done) override;
    Result<std::string> page_title(std::string_view label) const override;
#ifdef TOLLENBROOK_TEST_HOOKS
    Result<void> load_foreign_html(
        std::string_view label, const std::string& html, const std::string& base_uri) override;
    void invoke_as_page(std::string_view label, const std::string& command, shell::InvokePayload payload,
        std::function<void(Result<shell::RawJson>)> reply) override;
    void record_deliveries() override;
    std::vector<shell::Event> take_delivered(std::string_view label) override;
#endif
    bool tray_exported() const override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The message box facility on its own, usable before any shell or back end exists: a GTK dialog
// when a display can be opened, the standard error stream otherwise.
shell::MessageBoxFacility& standalone_message_boxes();

}
