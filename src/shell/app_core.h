#pragma once

// The core behind AppHandle, Window and Invoke: one per App, shared by every handle. Internal to
// the shell. Its parts are defined apart: the loop and its threads (app.cpp), windows and their
// events (app_windows.cpp), events for pages and listeners (app_events.cpp), and the invoke path
// with the built-in page operations (app_invoke.cpp).

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "shell/app.h"
#include "shell/single_instance.h"

namespace shell {

inline constexpr std::string_view kLoopNotRunning = "the event loop is not running";

inline std::string window_missing(std::string_view label)
{
    return "window " + std::string(label) + " not found";
}

// Event names are kept to a plain alphabet so that every back end can route them verbatim.
inline bool valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '/' || c == ':' || c == '_';
        if (!plain)
            return false;
    }
    return true;
}

// One answer handed from the main thread to a waiting thread; a task dropped unrun settles it
// with the loop's end.
template <typename T> struct Waiter {
    std::mutex mutex;
    std::condition_variable settled_signal;
    std::optional<Result<T>> value;

    void settle(Result<T> result)
    {
        std::lock_guard lock(mutex);
        if (!value) {
            value = std::move(result);
            settled_signal.notify_all();
        }
    }
    Result<T> wait()
    {
        std::unique_lock lock(mutex);
        settled_signal.wait(lock, [&] { return value.has_value(); });
        return std::move(*value);
    }
};

template <typename T> struct MainTask {
    std::function<Result<T>()> work;
    std::shared_ptr<Waiter<T>> waiter;
    ~MainTask() { waiter->settle(base::error_message(std::string(kLoopNotRunning))); }
};

inline std::string dump(const base::json::Value& value)
{
    return value.dump(-1, ' ', false, base::json::Value::error_handler_t::replace);
}

struct Responder::State {
    std::string command;
    std::function<void(Result<RawJson>)> deliver;
    std::atomic<bool> answered { false };
};

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
public:
    struct Slot {
        std::uint64_t id = 0;
        std::string label;
        std::unique_ptr<NativeWindow> native;
        // The page's listeners: event name → listener ids.
        std::map<std::string, std::set<std::uint64_t>, std::less<>> page_listeners;
    };
    enum class Loop { idle, running, ended };

    AppCore(AppContext context, std::shared_ptr<Backend> backend);
    ~AppCore() override;

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // BackendHost ------------------------------------------------------------------------------
    const AppContext& context() const override { return m_context; }
    void invoke(InvokeRequest request) override;
    bool close_requested(const std::string& label) override;
    void window_destroyed(const std::string& label) override;
    void window_focused(const std::string& label, bool focused) override;
    void page_loaded(const std::string& label) override;

    // Threads ---------------------------------------------------------------------------------
    bool on_main_thread() const;
    bool loop_running() const;
    Result<void> post(std::function<void()> task);
    Result<void> run_now_or_post(std::function<void()> task);

    template <typename T> Result<T> call_on_main(std::function<Result<T>()> work)
    {
        if (on_main_thread())
            return work();
        // Waiting before the loop runs could wait for ever.
        if (!loop_running())
            return base::error_message(std::string(kLoopNotRunning));
        auto waiter = std::make_shared<Waiter<T>>();
        auto task = std::make_shared<MainTask<T>>(std::move(work), waiter);
        TRY(post([task] { task->waiter->settle(task->work()); }));
        task.reset();
        return waiter->wait();
    }

    // Windows ---------------------------------------------------------------------------------
    std::shared_ptr<Slot> find_slot(std::string_view label) const;
    std::shared_ptr<Slot> find_slot(std::uint64_t id, std::string_view label) const;
    bool window_exists(std::uint64_t id, std::string_view label) const;
    Window make_window(const Slot& slot) { return Window(shared_from_this(), slot.label, slot.id); }
    Result<void> window_request(
        std::uint64_t id, const std::string& label, std::function<Result<void>(NativeWindow&)> request);

    template <typename T>
    Result<T> window_query(
        std::uint64_t id, const std::string& label, std::function<Result<T>(NativeWindow&)> query)
    {
        if (!window_exists(id, label))
            return base::error_message(window_missing(label));
        return call_on_main<T>([this, id, label, query = std::move(query)]() -> Result<T> {
            auto slot = find_slot(id, label);
            if (!slot)
                return base::error_message(window_missing(label));
            return query(*slot->native);
        });
    }

    Result<void> close_window(std::uint64_t id, const std::string& label);
    Result<Window> create_window(const WindowConfig& definition);
    void deliver_window_event(std::uint64_t id, const std::string& label, WindowEvent& event);

    // Events ----------------------------------------------------------------------------------
    // `from_page` names the emitting window of an event a page sent; such an event reaches pages
    // only, so a page can never speak to the back end's listeners.
    Result<void> emit(std::optional<std::string> target, const std::string& event, RawJson payload,
        std::optional<std::string> from_page = std::nullopt);
    ListenerId listen(const std::string& event, std::function<void(const Event&)> handler);
    void unlisten(ListenerId id);

    // Built-in operations, already cleared by the authority. Main thread.
    Result<base::json::Value> builtin(const InvokeRequest& request);

    // Run -------------------------------------------------------------------------------------
    Result<void> exit(int code);
    Result<int> run(RunEventHandler on_run_event);

    AppContext m_context;
    std::shared_ptr<Backend> m_backend;
    std::unique_ptr<AsyncRuntime> m_async_runtime;

    mutable std::mutex m_states_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;

    mutable std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> m_windows;
    std::vector<std::shared_ptr<Slot>> m_retired;
    std::uint64_t m_next_window_id = 1;

    mutable std::mutex m_listeners_mutex;
    std::map<ListenerId, std::pair<std::string, std::function<void(const Event&)>>> m_listeners;
    ListenerId m_next_listener = 1;
    std::atomic<std::uint64_t> m_next_page_listener { 1 };

    InvokeHandler m_invoke_handler;
    WindowEventHandler m_window_event_handler;
    ShortcutHandler m_shortcut_handler;
    SetupHook m_setup;
    SecondInstanceHandler m_on_second;
    std::unique_ptr<SingleInstance> m_single_instance;
    bool m_signalled = false;
    bool m_other_windowless = false;

    mutable std::mutex m_loop_mutex;
    Loop m_loop = Loop::idle;
    std::thread::id m_main_thread;
    std::optional<int> m_exit_code;
};

}
