#pragma once

// The application shell: the app handle, managed state, events, windows, the invoke path, the
// main-thread contract and the run loop. A back end (headless, GTK) supplies the native parts
// through shell/backend.h; nothing here changes between back ends.
//
// Main-thread contract: one thread runs the event loop (the thread that calls `App::run`).
// Window work and every handler run there. A request made on another thread is posted to it and
// carried out in the order made; a request made on the main thread is carried out at once.
// Queries (visibility, sizes, monitors, native handle) wait for their answer; other requests
// return once posted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <variant>
#include <vector>

#include "shell/async_runtime.h"
#include "shell/backend.h"
#include "shell/context.h"
#include "shell/facilities.h"
#include "shell/types.h"

namespace shell {

class AppCore;
class AppHandle;

// The readable name of a type, as the state manager's error text shows it.
std::string type_name(const std::type_info& type);

// A window by label. Copies are cheap; a handle that outlives its window answers "window <label>
// not found" (a new window of the same label is a different window).
class Window {
public:
    const std::string& label() const { return m_label; }
    AppHandle app_handle() const;

    // Requests: posted from other threads; an error only when the window is gone already or
    // the loop has ended.
    Result<void> show() const;
    Result<void> hide() const;
    Result<void> set_focus() const;
    Result<void> minimize() const;
    Result<void> unminimize() const;
    // A close request: the window-event handler may refuse it; otherwise the window is destroyed.
    Result<void> close() const;
    Result<void> destroy() const;
    Result<void> center() const;
    Result<void> set_size(PhysicalSize size) const;
    Result<void> set_size(LogicalSize size) const;
    Result<void> set_min_size(std::optional<LogicalSize> size) const;
    Result<void> set_position(PhysicalPosition position) const;
    Result<void> set_always_on_top(bool on) const;
    Result<void> set_ignore_cursor_events(bool ignore) const;
    Result<void> set_focusable(bool focusable) const;
    Result<void> set_background_color(std::optional<Color> color) const;
    Result<void> set_webview_background_color(std::optional<Color> color) const;
    Result<void> request_user_attention(bool on) const;

    // Queries: wait for the main thread's answer.
    Result<bool> is_visible() const;
    Result<bool> is_focused() const;
    Result<bool> is_minimized() const;
    Result<PhysicalSize> inner_size() const;
    Result<PhysicalSize> outer_size() const;
    Result<PhysicalPosition> inner_position() const;
    Result<PhysicalPosition> outer_position() const;
    Result<double> scale_factor() const;
    Result<std::optional<Monitor>> current_monitor() const;
    Result<std::vector<Monitor>> available_monitors() const;
    Result<std::optional<Monitor>> primary_monitor() const;
    Result<NativeHandle> native_handle() const;

    // The event to this window only.
    Result<void> emit(const std::string& event, const base::json::Value& payload) const;
    Result<void> emit(const std::string& event, RawJson payload) const;

private:
    friend class AppCore;
    Window(std::shared_ptr<AppCore> core, std::string label, std::uint64_t id)
        : m_core(std::move(core))
        , m_label(std::move(label))
        , m_id(id)
    {
    }
    std::shared_ptr<AppCore> m_core;
    std::string m_label;
    std::uint64_t m_id = 0;
};

// Window events, delivered on the main thread to the window-event handler.
struct FocusChanged {
    bool focused = false;
};
struct CloseRequested {
    void prevent_close() { prevented = true; }
    bool prevented = false;
};
struct Destroyed { };
using WindowEvent = std::variant<FocusChanged, CloseRequested, Destroyed>;

// Run events, delivered on the main thread to the run-event handler given to `App::run`.
struct RunEvent {
    enum class Kind { exit };
    Kind kind = Kind::exit;
    int code = 0;
};

// The channel for one call's answer. The first answer wins; later ones are ignored. A responder
// dropped without an answer rejects with "Command <name> dropped its answer". Move-only; may be
// answered from any thread.
class Responder {
public:
    Responder() = default;
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    bool resolve(const base::json::Value& value);
    // The value as JSON text, passed to the page unchanged.
    bool resolve(RawJson value);
    bool reject(std::string error_text);
    bool answer(Result<base::json::Value> answer);
    bool answer(Result<RawJson> answer);
    bool answered() const;

private:
    friend class AppCore;
    struct State;
    explicit Responder(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<State> m_state;
};

// A call of one of the program's own commands, as the invoke handler receives it. Movable into
// an asynchronous task; it keeps the shell alive until that task drops it.
struct Invoke {
    std::string command;
    InvokePayload payload;
    std::string window_label;
    std::string origin;
    Responder responder;

    // The calling window; "current webview is not a WebviewWindow" when it no longer exists.
    Result<Window> window() const;
    AppHandle app_handle() const;
    // The payload member `key`, or the invalid-args text for a missing key or a bytes payload.
    Result<const base::json::Value*> argument(std::string_view key) const;

private:
    friend class AppCore;
    std::shared_ptr<AppCore> m_core;
};

// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

// Answers whether it took the call; when false the shell answers "Command <name> not found".
// Runs on the main thread. A taken call may be answered later from any thread.
using InvokeHandler = std::function<bool(Invoke& call)>;
using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(const AppHandle& app, const RunEvent& event)>;
using SetupHook = std::function<Result<void>(const AppHandle& app)>;
using ShortcutHandler
    = std::function<void(const AppHandle& app, const std::string& shortcut, ShortcutState state)>;
using SecondInstanceHandler
    = std::function<void(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;
using ListenerId = std::uint64_t;

// The application handle: cloneable, usable from any thread.
class AppHandle {
public:
    // Managed state, one instance per type. `manage` answers false (and keeps the first) when
    // the type is registered already.
    template <typename T> bool manage(std::shared_ptr<T> state) const
    {
        return manage_erased(typeid(T), std::move(state));
    }
    // The registered instance, or "state() called before manage() for <Type>".
    template <typename T> Result<std::shared_ptr<T>> state() const
    {
        auto found = find_erased(typeid(T));
        if (!found)
            return base::error_message("state() called before manage() for " + type_name(typeid(T)));
        return std::static_pointer_cast<T>(found);
    }
    template <typename T> std::shared_ptr<T> try_state() const
    {
        return std::static_pointer_cast<T>(find_erased(typeid(T)));
    }

    // The event to every window whose page listens to it, and to every in-process listener.
    // A value payload is serialised once, here (keys in byte order); a `RawJson` payload goes
    // out as its text. Windows receive it on the main thread, listeners on the emitting thread
    // before `emit` returns (so a listener must not take a lock the emitter may hold).
    Result<void> emit(const std::string& event, const base::json::Value& payload) const;
    Result<void> emit(const std::string& event, RawJson payload) const;
    // The event to the window with this label only; in-process listeners do not see it.
    Result<void> emit_to(
        const std::string& label, const std::string& event, const base::json::Value& payload) const;
    Result<void> emit_to(const std::string& label, const std::string& event, RawJson payload) const;
    ListenerId listen(const std::string& event, std::function<void(const Event&)> handler) const;
    void unlisten(ListenerId id) const;

    // Windows by label.
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
    // Makes a window from a definition (carried out on the main thread; waits there).
    Result<Window> create_window(const WindowConfig& config) const;
    Result<std::vector<Monitor>> available_monitors() const;
    Result<std::optional<Monitor>> primary_monitor() const;

    // Queues `task` for the main thread in order; at once when called there. Fails once the
    // loop has ended.
    Result<void> run_on_main_thread(std::function<void()> task) const;
    bool on_main_thread() const;

    // Asks the loop to end with `code`. The loop then delivers one Exit run event and `run`
    // returns the code; further requests change nothing. Fails once the loop has ended.
    Result<void> exit(int code) const;

    const AppContext& context() const;
    const std::string& version() const;
    // The roaming and local application-data folders (not created here).
    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_local_data_dir() const;
    // The folder of the program's logs: "logs" in the local application-data folder.
    Result<std::filesystem::path> app_log_dir() const;

    AsyncRuntime& async_runtime() const;
    TrayFacility& tray() const;
    GlobalShortcutFacility& global_shortcuts() const;
    DialogFacility& dialogs() const;
    NotificationFacility& notifications() const;
    MessageBoxFacility& message_boxes() const;

private:
    friend class AppCore;
    friend class App;
    friend class Window;
    friend struct Invoke;
    explicit AppHandle(std::shared_ptr<AppCore> core)
        : m_core(std::move(core))
    {
    }
    bool manage_erased(const std::type_info& type, std::shared_ptr<void> state) const;
    std::shared_ptr<void> find_erased(const std::type_info& type) const;
    std::shared_ptr<AppCore> m_core;
};

// A built shell, ready to run.
class App {
public:
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    App(App&&) noexcept = default;
    App& operator=(App&&) = delete;
    // Waits for the blocking calls still running: a task may keep the shell alive past its owner,
    // and its thread must not outlive the program.
    ~App();

    AppHandle handle() const { return AppHandle(m_core); }
    // Runs the loop on this thread until `exit`: calls the setup hook once when the loop is
    // ready, then handles events; returns the exit code after the one Exit run event. When the
    // setup hook fails, the loop ends without an Exit event and the hook's error is returned.
    // When another instance held the single-instance guard, that instance has been signalled
    // and `run` returns 0 at once without running anything.
    Result<int> run(RunEventHandler on_run_event = {});
    // Whether this start only signalled a running instance.
    bool signalled_other_instance() const;
    // Whether the instance it signalled runs without windows.
    bool other_instance_windowless() const;

private:
    friend class Builder;
    explicit App(std::shared_ptr<AppCore> core)
        : m_core(std::move(core))
    {
    }
    std::shared_ptr<AppCore> m_core;
};

// Assembles the shell in the program's order: single instance, managed states, facilities'
// handlers, setup hook, window-event handler, invoke handler.
class Builder {
public:
    Builder(AppContext context, std::shared_ptr<Backend> backend);
    ~Builder();
    Builder(Builder&&) noexcept;

    // Installs the single-instance guard: a lock and a Unix socket in the runtime folder. A later
    // start of the program hands over `args` and its working folder and ends; `on_second` runs
    // here on the main thread. Connections from another user are refused. `windowless` tells a
    // later start that this instance has no window to bring to the front. Without a guard (no
    // folder for it, or an instance that holds it but does not answer) `build` fails.
    Builder& single_instance(
        std::vector<std::string> args, SecondInstanceHandler on_second, bool windowless = false);
    template <typename T> Builder& manage(std::shared_ptr<T> state)
    {
        manage_erased(typeid(T), std::move(state));
        return *this;
    }
    Builder& on_global_shortcut(ShortcutHandler handler);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& invoke_handler(InvokeHandler handler);

    Result<App> build();

private:
    void manage_erased(const std::type_info& type, std::shared_ptr<void> state);
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

}
