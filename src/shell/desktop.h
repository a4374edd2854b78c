#pragma once

// The desktop back end: the shell on a real display (GTK and WebKitGTK here; a Win32 and WebView2
// one can take its place). It is built as a module of its own that the program loads only once a
// display is there, so a start without one, and the offline inspection, load none of the toolkit's
// libraries.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "shell/backend.h"

namespace shell {

struct DesktopOptions {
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

// The session bus's address: $DBUS_SESSION_BUS_ADDRESS, else the user's own bus socket at
// $XDG_RUNTIME_DIR/bus, where some session managers leave it without the variable. Nothing when
// neither is there: no bus is ever started for the asking.
std::optional<std::string> session_bus_address();

class DesktopBackend : public Backend {
public:
    // Opens the display. Fails with a text when there is none; no other call is valid then.
    virtual Result<void> open() = 0;

    // Diagnostics and tests, on the main thread: a PNG of the window's page; the page's title.
    virtual void snapshot_png(std::string_view label, std::function<void(Result<std::string>)> done) = 0;
    virtual Result<std::string> page_title(std::string_view label) const = 0;
#ifdef TOLLENBROOK_TEST_HOOKS
    // Loads `html` as if it came from `base_uri`, bypassing the origin rule for this one load:
    // the way tests put a foreign page into a window. Only in builds with the test hooks.
    virtual Result<void> load_foreign_html(
        std::string_view label, const std::string& html, const std::string& base_uri)
        = 0;
    // Calls a command as the page of window `label` would, from the app origin; `reply` gets the
    // answer on the main thread, its own to keep.
    virtual void invoke_as_page(std::string_view label, const std::string& command, InvokePayload payload,
        std::function<void(Result<RawJson>)> reply)
        = 0;
    // From now on the events handed to each window's page are kept; `take_delivered` hands over
    // those of one window since its last call.
    virtual void record_deliveries() = 0;
    virtual std::vector<Event> take_delivered(std::string_view label) = 0;
#endif
    // Whether the tray was exported to a StatusNotifier host.
    virtual bool tray_exported() const = 0;
};

// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY), without opening one.
bool display_named();

// What the module hands over through its one exported symbol, `kDesktopModuleEntry`, a function
// without arguments that returns a pointer to this table.
struct DesktopModule {
    // Whether a display can be opened. Safe before any back end.
    bool (*display_available)();
    std::shared_ptr<DesktopBackend> (*create)(const DesktopOptions& options);
    // The message box facility on its own, usable before any shell or back end exists: a dialog
    // when a display can be opened, the standard error stream otherwise.
    MessageBoxFacility& (*message_boxes)();
};
inline constexpr const char* kDesktopModuleEntry = "tollenbrook_desktop_module";
using DesktopModuleEntry = const DesktopModule* (*)();

// Loads the module at `path`, whose bytes must have the SHA-256 `expected`: a module of another
// build would not share this program's types. It stays loaded for the rest of the process. Errors
// name the path and the reason.
Result<const DesktopModule*> load_desktop_module(
    const std::filesystem::path& path, const base::Sha256Digest& expected);

}
