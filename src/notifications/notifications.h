#pragma once

// Desktop notifications: the built-in texts of the back end, the notification log and the desktop
// notification service on the session bus (org.freedesktop.Notifications).
//
// This module sits apart from the program entry so that the senders (price alerts, trader alarms,
// the group notifier) can reach it without depending on the setup sequence that builds them.

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace notifications {

// The text of `key` (an English message) in `language`, from the dictionaries built into the
// program ("cs", "de", "es", "es-MX", "fr", "it", "ja", "pl", "ru", "tr", "zh-CN", matched exactly).
// Any other language, a missing key or a non-text value gives the key itself.
std::string translate(std::string_view language, std::string_view key);

// Writes `message` to standard error and appends "<seconds since 1970> <message>\n" to
// "notifications.log" in `local_data_folder`; the file is started afresh when it has grown above
// 131,072 bytes. Never fails: a folder that is unknown or unwritable loses the line silently.
void log_notification(const Result<std::filesystem::path>& local_data_folder, std::string_view message);

inline constexpr std::uintmax_t kNotificationLogLimit = 131'072;

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// XDG_RUNTIME_DIR. Never starts a bus of its own.
Result<std::string> session_bus_address();

struct Toast {
    std::string app_name; // shown as the sender
    std::string desktop_entry; // the desktop entry id without ".desktop"
    std::string icon_path; // empty for none
    std::string title; // plain text
    std::string body; // plain text; escaped when the service reads markup
    bool sound = true; // false: silent
};

// One connection to the desktop notification service. Thread-safe: `show` may be called from any
// thread while `serve_activations` runs on another.
class DesktopNotifications {
public:
    static Result<std::shared_ptr<DesktopNotifications>> connect(const std::string& bus_address);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Hands the notification to the service; gives its id. Only the 64 newest ids are remembered
    // for activation.
    Result<std::uint32_t> show(const Toast& toast);

    // Listens for clicks on this connection's notifications until `stop`; calls `on_activate` on
    // this thread for each, and `on_ready` once the subscription is in place (or with the error
    // that prevents it, after which the call returns).
    void serve_activations(std::function<void()> on_activate, std::function<void(Result<void>)> on_ready);
    void stop();

    struct State;

private:
    explicit DesktopNotifications(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

inline constexpr std::size_t kRememberedNotifications = 64;

// The connection of this process to the user's session bus, made on first success and kept; a
// missing bus is retried at the next call.
Result<std::shared_ptr<DesktopNotifications>> session_notifications();

// What a notification needs from the application.
struct ToastSource {
    std::string app_name; // the product name
    std::string identifier; // the application identifier, also the desktop entry id
    Result<std::filesystem::path> local_data_folder; // holds the icon and the log
    Result<std::shared_ptr<DesktopNotifications>> notifications;
};

// Shows a notification with the default sound or silently and returns once the service has it.
// Nothing when client control has switched the feature "notifications" off; every failure becomes one line of
// the notification log ("Sending desktop notification failed: " and the reason).
void send_toast(const ToastSource& app, std::string_view title, std::string_view body, bool sound);

// Starts the activation server thread and waits at most `wait` for its start report. The thread
// lives until `notifications->stop()` (the program never stops it).
Result<void> start_activation_server(std::shared_ptr<DesktopNotifications> notifications,
    std::function<void()> on_activate, std::chrono::milliseconds wait = std::chrono::seconds(5));

}
