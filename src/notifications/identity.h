#pragma once

// The notification identity: what the desktop needs to show the program's notifications under its
// own name and icon and to start it for a click: the icon file, a desktop entry naming the program
// and its activator, and the activation server.

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace notifications {

class DesktopNotifications;

// The activator class id of an application identifier: the first 16 bytes of the SHA-256 of
// `identifier` + ".notification-activator", upper-case hexadecimal in digest order, grouped
// 8-4-4-4-12 in braces (38 characters).
std::string activator_class_id(std::string_view identifier);

// The built-in icon (PNG, 128 x 128 RGBA), stored as "notification-icon.png".
std::span<const unsigned char> notification_icon();

struct NotificationIdentity {
    std::string identifier; // also the desktop entry id
    std::string display_name; // "Tollenbrook" when the configuration has none
    std::filesystem::path local_data_folder; // holds "notification-icon.png"
    std::filesystem::path applications_folder; // where desktop entries live
    std::filesystem::path executable; // the running program
};

// The desktop entry text: name, icon, the command that starts the program for a click
// ("<executable>" --toast-activated) and the activator class id.
std::string desktop_entry_text(const NotificationIdentity& identity, std::string_view class_id);

// "$XDG_DATA_HOME/applications", else "~/.local/share/applications".
Result<std::filesystem::path> applications_folder();

// The path of the running program.
Result<std::filesystem::path> executable_path();

// Writes the icon (only when it differs) and the desktop entry "<identifier>.desktop", then starts
// the activation server and waits at most 5 s for it. The first failure ends the registration and
// is its error text; what was written before stays.
Result<void> register_identity(const NotificationIdentity& identity,
    const Result<std::shared_ptr<DesktopNotifications>>& notifications, std::function<void()> on_activate);

}
