#pragma once

// The GTK back end's facilities. Internal to the back end; tests reach them through the shell.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/global_shortcuts.h"
#include "shell/facilities.h"
#include "shell_gtk/gtk_backend.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GDBusConnection GDBusConnection;

namespace shell_gtk {

// The back end's main-thread queue, for facilities that must work there.
bool post_to_main(Backend::State& state, std::function<void()> task);
bool on_main_thread(Backend::State& state);

// A pixbuf holding a copy of the image's RGBA rows (the caller unrefs it); null for an image whose
// size and pixel data disagree.
GdkPixbuf* pixbuf_of(const shell::Image& image);

// Whether a StatusNotifier host is registered on the session bus. Never starts a bus: without
// DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus the answer is false.
bool status_notifier_host_present();

// The tray icons as the program made them are the source of truth. Each is shown as an
// AppIndicator while a StatusNotifier host is on the bus, else as an XEmbed status icon, which a
// system tray (`_NET_SYSTEM_TRAY_S<n>`) embeds when there is one; hosts and trays that come and
// go while the program runs move the icons between the two. An exported icon counts as shown only
// once the watcher lists it; one that is not listed in time is registered once more, then shown
// as a status icon instead.
class Tray final : public shell::TrayFacility {
public:
    explicit Tray(Backend::State& state)
        : m_state(state)
    {
    }
    ~Tray() override;
    Result<void> create(shell::TrayConfig config) override;
    bool reachable() const override;
    bool settled() const override;
    void on_reachable_changed(std::function<void(bool)> handler) override;
    // Whether an icon is exported to a StatusNotifier host and listed there; embedded in a system tray.
    bool exported() const;
    bool embedded() const;

private:
    struct Icon;
    void watch_hosts();
    // Main thread: shows every icon where it can be seen now, and tells of a change.
    void place_icons();
    void report_reachable();
    bool hold_session_bus();
    void check_listed();
    void start_deadline();
    void registration_overdue();

    static constexpr unsigned kRegistrationWaitMs = 5000;
    static constexpr int kRegistrationAttempts = 2;

    Backend::State& m_state;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Icon>> m_icons;
    std::function<void(bool)> m_on_reachable;
    bool m_host = false;
    bool m_listed = false;
    bool m_fallen_back = false;
    int m_attempts = 0;
    unsigned m_deadline = 0;
    bool m_reachable = false;
    bool m_settled = true;
    // The process's own session connection, which the indicators register on.
    GDBusConnection* m_session = nullptr;
    std::string m_session_name;
    bool m_watching = false;
    struct Watch;
    // Shared: its type is complete only in the facility's own file.
    std::shared_ptr<Watch> m_watch;
};

// Global shortcuts through key grabs on the X display ($DISPLAY), made on first use. The grabs
// report on a thread of their own; presses and releases are handed to the main thread, and only
// a shortcut still registered then reaches the handler.
class GlobalShortcuts final : public shell::GlobalShortcutFacility {
public:
    explicit GlobalShortcuts(Backend::State& state)
        : m_state(state)
    {
    }
    ~GlobalShortcuts() override;
    void set_handler(std::function<void(const std::string&, shell::ShortcutState)> handler) override;
    Result<void> register_shortcut(const std::string& shortcut) override;
    Result<void> unregister_shortcut(const std::string& shortcut) override;
    bool is_registered(const std::string& shortcut) override;

private:
    void deliver(const std::string& shortcut, shell::ShortcutState state);

    Backend::State& m_state;
    mutable std::mutex m_mutex;
    std::function<void(const std::string&, shell::ShortcutState)> m_handler;
    std::unique_ptr<platform::GlobalShortcuts> m_grabs;
};

class Dialogs final : public shell::DialogFacility {
public:
    explicit Dialogs(Backend::State& state)
        : m_state(state)
    {
    }
    std::optional<std::filesystem::path> pick_folder(const shell::FolderDialog& dialog) override;

private:
    Backend::State& m_state;
};

// Desktop notifications through the session bus's notification service.
class Notifications final : public shell::NotificationFacility {
public:
    explicit Notifications(Backend::State&) { }
    Result<void> notify(const shell::Notification& notification) override;
};

}
