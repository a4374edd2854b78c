#pragma once

// The program can be driven line by line on its standard input, so that a test can use the tray
// and look at the windows of a running program. Switched on by TOLLENBROOK_HEADLESS_CONSOLE=1; the
// lines:
//   state             one line of JSON on standard output: {"tray":[ids],"windows":[{label,visible}]}
//   tray <item>       chooses a menu item of the tray icon "tollenbrook"
//   tray-click        a left click released on the tray icon
//   close <label>     the user closes a window from its frame
//   focus <label>     the user brings a window to the front
//   window <label>    one line of JSON: the window's x, y, width, height (physical pixels), visible
//                     and ignoresCursor, or null when it does not exist (headless only)
//   commands          one line of JSON: the commands the pages have called, as "<label>:<command>"
//   invoke <label> <command> <arguments>
//                     calls the command as the window <label> from the app origin, through the
//                     shell's invoke path, with the arguments as one line of JSON ({} when left out);
//                     one line: {"ok":<answer>} or {"error":"<text>"}
//   events <label>    one line: a JSON array of {"event":<name>,"payload":<payload>}, the events
//                     delivered to that window's page since the last "events" for it
//   followed          "true" once the runtime loop has restarted its folder watch for the Engine's
//                     current revision, else "false": screenshots written before that count as the
//                     user's own
// With the desktop back end "tray" and "tray-click" reach the tray's handlers directly, "close" and
// "focus" are not available, "state" lists no tray icons, and two more lines answer one line each:
//   title <label>              the page's title, or "error: " and the reason
//   snapshot <label> <path>    writes a PNG of the window's page to the path; "ok" or "error: ..."

#include "shell/app.h"
#include "shell/desktop.h"
#include "shell_headless/headless.h"

#include <functional>
#include <memory>

namespace main {

bool console_requested();

// Records the command names the pages call; takes none of them, so the dispatcher still answers.
bool record_command(shell::Invoke& call);

// Makes every headless page listen to every event of the program, so "events" sees what a
// front-end would. Before the first window is created.
void listen_to_every_event(shell_headless::Backend& backend);
void start_headless_console(std::shared_ptr<shell_headless::Backend> backend, const shell::AppHandle& app);
// The program's tray handlers, which the desktop console's "tray" and "tray-click" reach; handed in
// so that the console knows nothing of the program's own handlers.
struct TrayHandlers {
    std::function<void(const shell::AppHandle&, const shell::MenuEvent&)> menu;
    std::function<void(const shell::AppHandle&, const shell::TrayIconEvent&)> icon;
};
void start_desktop_console(
    std::shared_ptr<shell::DesktopBackend> backend, const shell::AppHandle& app, TrayHandlers tray);

}
