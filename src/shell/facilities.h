#pragma once

// The shell's facilities as interfaces. A back end provides one implementation of each; the
// headless back end's record what they are asked and can be driven from tests.
//
// Events that a facility reports (menu choices, tray clicks, shortcut presses) are delivered on
// the main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/types.h"

namespace shell {

// Tray icon ---------------------------------------------------------------------------------

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct MenuEvent {
    std::string id; // the chosen item
};

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left; // click and double click only
    ButtonState state = ButtonState::released; // click only
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu; // in display order
    bool menu_on_left_click = true;
    std::optional<Image> icon;
    std::function<void(const MenuEvent&)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

// The tray keeps each icon alive until the process ends. `create` runs on the main thread.
class TrayFacility {
public:
    virtual ~TrayFacility() = default;
    virtual Result<void> create(TrayConfig config) = 0;
    // Whether the user can reach the icons now: a desktop shows them (a tray host or a system tray
    // is there). It changes while the program runs, as hosts come and go; the handler hears each
    // change on the main thread.
    virtual bool reachable() const = 0;
    // False while the answer is still to come (a tray host has yet to take a new icon); the
    // handler then hears it when it comes, even when it is no change.
    virtual bool settled() const { return true; }
    virtual void on_reachable_changed(std::function<void(bool reachable)> handler) = 0;
};

// Global shortcuts ------------------------------------------------------------------------------

enum class ShortcutState { pressed, released };

// Shortcuts are hotkey texts ("Ctrl+Shift+F8"). `register_shortcut` fails when the text is not a
// shortcut or another program (or this one) holds it. The handler sees every registered
// shortcut's presses and releases.
class GlobalShortcutFacility {
public:
    virtual ~GlobalShortcutFacility() = default;
    virtual void set_handler(std::function<void(const std::string& shortcut, ShortcutState)> handler) = 0;
    virtual Result<void> register_shortcut(const std::string& shortcut) = 0;
    virtual Result<void> unregister_shortcut(const std::string& shortcut) = 0;
    virtual bool is_registered(const std::string& shortcut) = 0;
};

// Dialogs ------------------------------------------------------------------------------------------

struct FolderDialog {
    std::string title;
    std::optional<std::filesystem::path> start;
};

// Blocks until the user answers: call it from a blocking task, never on the main thread.
// Nothing means the user cancelled.
class DialogFacility {
public:
    virtual ~DialogFacility() = default;
    virtual std::optional<std::filesystem::path> pick_folder(const FolderDialog& dialog) = 0;
};

// Notifications ------------------------------------------------------------------------------

struct Notification {
    std::string title;
    std::string body;
    bool silent = false;
};

class NotificationFacility {
public:
    virtual ~NotificationFacility() = default;
    virtual Result<void> notify(const Notification& notification) = 0;
};

// Message box ------------------------------------------------------------------------------

struct MessageBox {
    enum class Icon { error, warning, info };
    std::string caption;
    std::string text;
    Icon icon = Icon::error;
};

// A modal box with only an OK button and no owner window; returns when the user closed it. It
// is usable before any shell exists (a failed start shows one before the shell is built).
class MessageBoxFacility {
public:
    virtual ~MessageBoxFacility() = default;
    virtual void show(const MessageBox& box) = 0;
};

}
