#pragma once

// The headless back end: the shell without a display, for tests, CI and the self-test mode.
// Windows are records of their properties; each window has a `Page`, a small C++ driver that
// calls commands through the shell's invoke path and receives the events its listeners ask for,
// as a front-end page would. Facilities record what they are asked and can be driven from tests.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace shell_headless {

class Backend;

// The page of one window. All of it may be used from any thread; handlers and `done` callbacks
// run on the main thread.
class Page : public std::enable_shared_from_this<Page> {
public:
    const std::string& label() const { return m_label; }
    const std::string& url() const { return m_url; }
    std::string origin() const;
    // Pretends the page navigated to another origin ("https://example.com").
    void set_origin(std::string origin);

    // Calls a command or built-in operation and waits for the answer. Not on the main thread:
    // the answer arrives there. `invoke_raw` gives the answer's JSON text as sent.
    Result<base::json::Value> invoke(
        const std::string& command, base::json::Value args = base::json::Value::object());
    Result<base::json::Value> invoke_bytes(const std::string& command, std::vector<std::uint8_t> body);
    Result<shell::RawJson> invoke_raw(const std::string& command, shell::InvokePayload payload);
    // `done` takes the answer over.
    void invoke_async(const std::string& command, shell::InvokePayload payload,
        std::function<void(Result<shell::RawJson>)> done);

    // Listens through the built-in event operations, as a page script does; the answer is the
    // listener id. `listen_async` is the form for the main thread (page loaders).
    Result<std::uint64_t> listen(
        const std::string& event, std::function<void(const base::json::Value&)> handler);
    void listen_async(const std::string& event, std::function<void(const base::json::Value&)> handler,
        std::function<void(const Result<shell::RawJson>&)> done = {});
    Result<void> unlisten(const std::string& event, std::uint64_t id);
    Result<void> emit(const std::string& event, const base::json::Value& payload);

    // Every event delivered to this page, in order.
    std::vector<shell::Event> received() const;

private:
    friend class Backend;
    friend class HeadlessWindow;
    Page(Backend& backend, std::string label, std::string url)
        : m_backend(backend)
        , m_label(std::move(label))
        , m_url(std::move(url))
    {
    }
    void deliver(const std::string& event, const std::string& payload_json);
    // Starts a call with `start` and waits for the answer it is handed.
    Result<shell::RawJson> wait_for(
        const std::function<void(std::function<void(Result<shell::RawJson>)>)>& start);

    Backend& m_backend;
    std::string m_label;
    std::string m_url;
    mutable std::mutex m_mutex;
    std::string m_origin { shell::kAppOrigin };
    std::vector<shell::Event> m_received;
    std::map<std::uint64_t, std::pair<std::string, std::function<void(const base::json::Value&)>>> m_handlers;
};

// What a headless window looks like at one moment.
struct WindowState {
    shell::WindowConfig config;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    shell::PhysicalPosition position;
    shell::PhysicalSize size;
    std::optional<shell::LogicalSize> min_size;
    bool always_on_top = false;
    bool ignore_cursor_events = false;
    bool focusable = true;
    std::optional<shell::Color> background_color;
    std::optional<shell::Color> webview_background_color;
    bool attention = false;
    int drags = 0;
    std::uint64_t native_id = 0;
};

struct TrayRecord {
    std::string id;
    std::string tooltip;
    std::vector<shell::MenuItem> menu;
    bool menu_on_left_click = true;
    bool has_icon = false;
};

class Tray final : public shell::TrayFacility {
public:
    explicit Tray(Backend& backend)
        : m_backend(backend)
    {
    }
    Result<void> create(shell::TrayConfig config) override;
    std::vector<TrayRecord> icons() const;
    // The user chose a menu item / used the icon; handled on the main thread.
    void choose(const std::string& icon_id, const std::string& item_id);
    void use(const std::string& icon_id, const shell::TrayIconEvent& event);
    // Reachable unless a test takes the tray away (as a desktop without a tray host would); a
    // change is reported on the main thread.
    bool reachable() const override;
    void on_reachable_changed(std::function<void(bool)> handler) override;
    void set_reachable(bool reachable);

private:
    Backend& m_backend;
    mutable std::mutex m_mutex;
    std::map<std::string, shell::TrayConfig> m_icons;
    bool m_reachable = true;
    std::function<void(bool)> m_on_reachable;
};

class GlobalShortcuts final : public shell::GlobalShortcutFacility {
public:
    explicit GlobalShortcuts(Backend& backend)
        : m_backend(backend)
    {
    }
    void set_handler(std::function<void(const std::string&, shell::ShortcutState)> handler) override;
    Result<void> register_shortcut(const std::string& shortcut) override;
    Result<void> unregister_shortcut(const std::string& shortcut) override;
    bool is_registered(const std::string& shortcut) override;
    // Another program holds this shortcut: registering it fails.
    void mark_taken(const std::string& shortcut);
    std::vector<std::string> registered() const;
    // The user pressed or released a shortcut; only registered ones reach the handler.
    void press(const std::string& shortcut, shell::ShortcutState state = shell::ShortcutState::pressed);

private:
    Backend& m_backend;
    mutable std::mutex m_mutex;
    std::function<void(const std::string&, shell::ShortcutState)> m_handler;
    std::set<std::string> m_registered;
    std::set<std::string> m_taken;
};

class Dialogs final : public shell::DialogFacility {
public:
    std::optional<std::filesystem::path> pick_folder(const shell::FolderDialog& dialog) override;
    // The next folder dialog answers this (nothing: the user cancels). Unscripted dialogs cancel.
    void answer_next(std::optional<std::filesystem::path> folder);
    std::vector<shell::FolderDialog> asked() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::optional<std::filesystem::path>> m_answers;
    std::vector<shell::FolderDialog> m_asked;
};

class Notifications final : public shell::NotificationFacility {
public:
    Result<void> notify(const shell::Notification& notification) override;
    std::vector<shell::Notification> sent() const;
    // Later notifications fail with this text (nothing: they succeed again).
    void fail_with(std::optional<std::string> text);

private:
    mutable std::mutex m_mutex;
    std::vector<shell::Notification> m_sent;
    std::optional<std::string> m_failure;
};

// Headless message boxes are written to the standard error stream and recorded.
class MessageBoxes final : public shell::MessageBoxFacility {
public:
    void show(const shell::MessageBox& box) override;
    std::vector<shell::MessageBox> shown() const;

private:
    mutable std::mutex m_mutex;
    std::vector<shell::MessageBox> m_shown;
};

class Backend final : public shell::Backend {
public:
    Backend();
    ~Backend() override;

    // shell::Backend
    void attach(std::weak_ptr<shell::BackendHost> host) override;
    void run(std::function<void()> ready) override;
    bool post(std::function<void()> task) override;
    void quit() override;
    Result<std::unique_ptr<shell::NativeWindow>> create_window(const shell::WindowConfig& config) override;
    std::vector<shell::Monitor> monitors() override;
    std::optional<shell::Monitor> primary_monitor() override;
    shell::TrayFacility& tray() override { return m_tray; }
    shell::GlobalShortcutFacility& global_shortcuts() override { return m_shortcuts; }
    shell::DialogFacility& dialogs() override { return m_dialogs; }
    shell::NotificationFacility& notifications() override { return m_notifications; }
    shell::MessageBoxFacility& message_boxes() override { return m_message_boxes; }

    // Test side. The monitors default to one 1920 × 1080 screen at scale 1 with a 40-pixel panel.
    void set_monitors(std::vector<shell::Monitor> monitors, std::size_t primary = 0);
    // Runs on the main thread whenever a window's page has been created.
    void set_page_loader(std::function<void(Page&)> loader);
    std::shared_ptr<Page> page(std::string_view label) const;
    std::optional<WindowState> window_state(std::string_view label) const;
    // Later changes of a window's state (visibility, styles, sizes) fail with this text, as a
    // native window may refuse them (nothing: they succeed again).
    void refuse_changes(std::optional<std::string> text);
    // The user closes the window from its frame / brings it to the front; on the main thread.
    void user_close(const std::string& label);
    void user_focus(const std::string& label);
    // The user turns to another program: the window loses the focus.
    void user_blur(const std::string& label);

    Tray& tray_driver() { return m_tray; }
    GlobalShortcuts& shortcut_driver() { return m_shortcuts; }
    Dialogs& dialog_driver() { return m_dialogs; }
    Notifications& notification_driver() { return m_notifications; }
    MessageBoxes& message_box_driver() { return m_message_boxes; }

private:
    friend class HeadlessWindow;
    friend class Page;
    std::shared_ptr<shell::BackendHost> host() const { return m_host.lock(); }
    bool on_main_thread() const;
    void focus(const std::string& label);
    void remove_window(const std::string& label);
    template <typename F> Result<void> change(const std::string& label, F&& change);

    std::weak_ptr<shell::BackendHost> m_host;

    mutable std::mutex m_loop_mutex;
    std::condition_variable m_loop_changed;
    std::deque<std::function<void()>> m_queue;
    bool m_running = false;
    bool m_ended = false;
    bool m_quit = false;
    std::thread::id m_main_thread;

    mutable std::mutex m_windows_mutex;
    std::map<std::string, WindowState, std::less<>> m_windows;
    std::optional<std::string> m_refusal;
    std::map<std::string, std::shared_ptr<Page>, std::less<>> m_pages;
    std::vector<shell::Monitor> m_monitors;
    std::size_t m_primary = 0;
    std::uint64_t m_next_native_id = 1;
    std::function<void(Page&)> m_page_loader;

    Tray m_tray { *this };
    GlobalShortcuts m_shortcuts { *this };
    Dialogs m_dialogs;
    Notifications m_notifications;
    MessageBoxes m_message_boxes;
};

}
