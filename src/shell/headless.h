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

namespace shell::headless {

class Backend;

// The page of one window. All of it may be used from any thread; handlers and `done` callbacks
// run on the main thread.
class Page : public std::enable_shared_from_this<Page> {
public:
    const std::string& label() const { return label_; }
    const std::string& url() const { return url_; }
    std::string origin() const;
    // Pretends the page navigated to another origin ("https://example.com").
    void set_origin(std::string origin);

    // Calls a command or built-in operation and waits for the answer. Not on the main thread:
    // the answer arrives there. `invoke_raw` gives the answer's JSON text as sent.
    Result<base::json::Value> invoke(const std::string& command, base::json::Value args = base::json::Value::object());
    Result<base::json::Value> invoke_bytes(const std::string& command, std::vector<std::uint8_t> body);
    Result<RawJson> invoke_raw(const std::string& command, InvokePayload payload);
    void invoke_async(
        const std::string& command, InvokePayload payload, std::function<void(const Result<RawJson>&)> done);

    // Listens through the built-in event operations, as a page script does; the answer is the
    // listener id. `listen_async` is the form for the main thread (page loaders).
    Result<std::uint64_t> listen(const std::string& event, std::function<void(const base::json::Value&)> handler);
    void listen_async(const std::string& event, std::function<void(const base::json::Value&)> handler,
        std::function<void(const Result<RawJson>&)> done = {});
    Result<void> unlisten(const std::string& event, std::uint64_t id);
    Result<void> emit(const std::string& event, const base::json::Value& payload);

    // Every event delivered to this page, in order.
    std::vector<Event> received() const;

private:
    friend class Backend;
    friend class HeadlessWindow;
    Page(Backend& backend, std::string label, std::string url)
        : backend_(backend)
        , label_(std::move(label))
        , url_(std::move(url))
    {
    }
    void deliver(const std::string& event, const std::string& payload_json);
    // Starts a call with `start` and waits for the answer it is handed.
    Result<RawJson> wait_for(const std::function<void(std::function<void(const Result<RawJson>&)>)>& start);

    Backend& backend_;
    std::string label_;
    std::string url_;
    mutable std::mutex mutex_;
    std::string origin_ { kAppOrigin };
    std::vector<Event> received_;
    std::map<std::uint64_t, std::pair<std::string, std::function<void(const base::json::Value&)>>> handlers_;
};

// What a headless window looks like at one moment.
struct WindowState {
    WindowConfig config;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    PhysicalPosition position;
    PhysicalSize size;
    std::optional<LogicalSize> min_size;
    bool always_on_top = false;
    bool ignore_cursor_events = false;
    bool focusable = true;
    std::optional<Color> background_color;
    std::optional<Color> webview_background_color;
    bool attention = false;
    int drags = 0;
    std::uint64_t native_id = 0;
};

struct TrayRecord {
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
    bool has_icon = false;
};

class Tray final : public TrayFacility {
public:
    explicit Tray(Backend& backend)
        : backend_(backend)
    {
    }
    Result<void> create(TrayConfig config) override;
    std::vector<TrayRecord> icons() const;
    // The user chose a menu item / used the icon; handled on the main thread.
    void choose(const std::string& icon_id, const std::string& item_id);
    void use(const std::string& icon_id, const TrayIconEvent& event);

private:
    Backend& backend_;
    mutable std::mutex mutex_;
    std::map<std::string, TrayConfig> icons_;
};

class GlobalShortcuts final : public GlobalShortcutFacility {
public:
    explicit GlobalShortcuts(Backend& backend)
        : backend_(backend)
    {
    }
    void set_handler(std::function<void(const std::string&, ShortcutState)> handler) override;
    Result<void> register_shortcut(const std::string& shortcut) override;
    Result<void> unregister_shortcut(const std::string& shortcut) override;
    bool is_registered(const std::string& shortcut) override;
    // Another program holds this shortcut: registering it fails.
    void mark_taken(const std::string& shortcut);
    std::vector<std::string> registered() const;
    // The user pressed or released a shortcut; only registered ones reach the handler.
    void press(const std::string& shortcut, ShortcutState state = ShortcutState::pressed);

private:
    Backend& backend_;
    mutable std::mutex mutex_;
    std::function<void(const std::string&, ShortcutState)> handler_;
    std::set<std::string> registered_;
    std::set<std::string> taken_;
};

class Dialogs final : public DialogFacility {
public:
    std::optional<std::filesystem::path> pick_folder(const FolderDialog& dialog) override;
    // The next folder dialog answers this (nothing: the user cancels). Unscripted dialogs cancel.
    void answer_next(std::optional<std::filesystem::path> folder);
    std::vector<FolderDialog> asked() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::filesystem::path>> answers_;
    std::vector<FolderDialog> asked_;
};

class Notifications final : public NotificationFacility {
public:
    Result<void> notify(const Notification& notification) override;
    std::vector<Notification> sent() const;
    // Later notifications fail with this text (nothing: they succeed again).
    void fail_with(std::optional<std::string> text);

private:
    mutable std::mutex mutex_;
    std::vector<Notification> sent_;
    std::optional<std::string> failure_;
};

// Headless message boxes are written to the standard error stream and recorded.
class MessageBoxes final : public MessageBoxFacility {
public:
    void show(const MessageBox& box) override;
    std::vector<MessageBox> shown() const;

private:
    mutable std::mutex mutex_;
    std::vector<MessageBox> shown_;
};

class Backend final : public shell::Backend {
public:
    Backend();
    ~Backend() override;

    // shell::Backend
    void attach(std::weak_ptr<BackendHost> host) override;
    void run(std::function<void()> ready) override;
    bool post(std::function<void()> task) override;
    void quit() override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config) override;
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> primary_monitor() override;
    TrayFacility& tray() override { return tray_; }
    GlobalShortcutFacility& global_shortcuts() override { return shortcuts_; }
    DialogFacility& dialogs() override { return dialogs_; }
    NotificationFacility& notifications() override { return notifications_; }
    MessageBoxFacility& message_boxes() override { return message_boxes_; }

    // Test side. The monitors default to one 1920 × 1080 screen at scale 1 with a 40-pixel panel.
    void set_monitors(std::vector<Monitor> monitors, std::size_t primary = 0);
    // Runs on the main thread whenever a window's page has been created.
    void set_page_loader(std::function<void(Page&)> loader);
    std::shared_ptr<Page> page(std::string_view label) const;
    std::optional<WindowState> window_state(std::string_view label) const;
    // The user closes the window from its frame / brings it to the front; on the main thread.
    void user_close(const std::string& label);
    void user_focus(const std::string& label);
    // The user turns to another program: the window loses the focus.
    void user_blur(const std::string& label);

    Tray& tray_driver() { return tray_; }
    GlobalShortcuts& shortcut_driver() { return shortcuts_; }
    Dialogs& dialog_driver() { return dialogs_; }
    Notifications& notification_driver() { return notifications_; }
    MessageBoxes& message_box_driver() { return message_boxes_; }

private:
    friend class HeadlessWindow;
    friend class Page;
    std::shared_ptr<BackendHost> host() const { return host_.lock(); }
    bool on_main_thread() const;
    void focus(const std::string& label);
    void remove_window(const std::string& label);
    template <typename F> Result<void> change(const std::string& label, F&& change);

    std::weak_ptr<BackendHost> host_;

    mutable std::mutex loop_mutex_;
    std::condition_variable loop_changed_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
    bool ended_ = false;
    bool quit_ = false;
    std::thread::id main_thread_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, WindowState, std::less<>> windows_;
    std::map<std::string, std::shared_ptr<Page>, std::less<>> pages_;
    std::vector<Monitor> monitors_;
    std::size_t primary_ = 0;
    std::uint64_t next_native_id_ = 1;
    std::function<void(Page&)> page_loader_;

    Tray tray_ { *this };
    GlobalShortcuts shortcuts_ { *this };
    Dialogs dialogs_;
    Notifications notifications_;
    MessageBoxes message_boxes_;
};

}
