#pragma once

// What a back end (headless, GTK, Win32) implements for the shell, and what the shell offers it
// back. The shell's core does all routing, ordering and checking; a back end only runs the loop,
// makes native windows and pages, and reports what the user did.
//
// Threads: `post` may be called from any thread; everything else of a back end and of its
// windows is called on the main thread (the thread that runs `run`). The back end calls the
// host on the main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/context.h"
#include "shell/facilities.h"
#include "shell/types.h"

namespace shell {

// A command call's body: JSON, or raw bytes when the page sent a binary body.
using InvokePayload = std::variant<base::json::Value, std::vector<std::uint8_t>>;

// A call as a page made it. `reply` is called once, on the main thread, with the answer: the
// JSON text of the value for the page's promise to resolve with, or an error text for it to
// reject with.
struct InvokeRequest {
    std::string command;
    InvokePayload payload;
    std::string window_label;
    std::string origin; // scheme://host[:port] of the calling page
    // Takes the answer over: one may be megabytes of text.
    std::function<void(Result<RawJson>)> reply;
};

// A native window with its page. Every call comes on the main thread.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    // Tears the window down; the back end then reports it destroyed.
    virtual Result<void> destroy() = 0;
    virtual Result<void> center() = 0;
    virtual Result<void> set_size(PhysicalSize size) = 0;
    virtual Result<void> set_logical_size(LogicalSize size) = 0;
    virtual Result<void> set_min_size(std::optional<LogicalSize> size) = 0;
    virtual Result<void> set_position(PhysicalPosition position) = 0;
    virtual Result<void> set_always_on_top(bool on) = 0;
    virtual Result<void> set_ignore_cursor_events(bool ignore) = 0;
    virtual Result<void> set_focusable(bool focusable) = 0;
    virtual Result<void> set_background_color(std::optional<Color> color) = 0;
    virtual Result<void> set_webview_background_color(std::optional<Color> color) = 0;
    virtual Result<void> request_user_attention(bool on) = 0;
    virtual Result<void> start_dragging() = 0;

    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalSize> outer_size() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<PhysicalPosition> inner_position() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
    virtual Result<NativeHandle> native_handle() = 0;

    // Hands an event to the page's listeners of that name. `payload_json` is JSON text; a back
    // end passes it to the page as a value, never spliced into script text.
    virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
};

// The shell's side, implemented by its core.
class BackendHost {
public:
    virtual ~BackendHost() = default;
    virtual const AppContext& context() const = 0;
    // A page's call of a command or built-in operation.
    virtual void invoke(InvokeRequest request) = 0;
    // The user asked to close the window (frame button, window manager). True: the close
    // proceeds and the back end destroys the window; false: it was refused.
    virtual bool close_requested(const std::string& label) = 0;
    virtual void window_destroyed(const std::string& label) = 0;
    virtual void window_focused(const std::string& label, bool focused) = 0;
    // The window's page (re)loaded: its listeners of the earlier page are gone.
    virtual void page_loaded(const std::string& label) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Once, before `run`. The back end keeps the host weakly: it may outlive the shell.
    virtual void attach(std::weak_ptr<BackendHost> host) = 0;

    // Runs the event loop on the calling thread, which becomes the main thread; `ready` runs on
    // it once the loop is ready. Returns after `quit`.
    virtual void run(std::function<void()> ready) = 0;
    // Queues work for the main thread in the order posted; false once the loop has ended, in
    // which case the task is dropped without running.
    virtual bool post(std::function<void()> task) = 0;
    // Ends the loop; tasks still queued are dropped without running.
    virtual void quit() = 0;

    virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config) = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;

    virtual TrayFacility& tray() = 0;
    virtual GlobalShortcutFacility& global_shortcuts() = 0;
    virtual DialogFacility& dialogs() = 0;
    virtual NotificationFacility& notifications() = 0;
    virtual MessageBoxFacility& message_boxes() = 0;
};

}
