#include "shell/app.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <cxxabi.h>

#include "base/app_data.h"
#include "shell/single_instance.h"

namespace shell {

namespace {

    constexpr std::string_view kLoopNotRunning = "the event loop is not running";

    std::string window_missing(std::string_view label)
    {
        return "window " + std::string(label) + " not found";
    }

    // Event names are kept to a plain alphabet so that every back end can route them verbatim.
    bool valid_event_name(std::string_view name)
    {
        if (name.empty())
            return false;
        for (char c : name) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '-' || c == '/' || c == ':' || c == '_';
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

}

std::string type_name(const std::type_info& type)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail)
{
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += detail;
    return text;
}

// The core ----------------------------------------------------------------------------------------

static std::string dump(const base::json::Value& value)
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

    AppCore(AppContext context, std::shared_ptr<Backend> backend)
        : m_context(std::move(context))
        , m_backend(std::move(backend))
    {
    }

    ~AppCore() override
    {
        // The guard's thread must stop before the handlers it calls go away.
        m_single_instance.reset();
    }

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // BackendHost ------------------------------------------------------------------------------
    const AppContext& context() const override { return m_context; }

    void invoke(InvokeRequest request) override
    {
        auto state = std::make_shared<Responder::State>();
        state->command = request.command;
        state->deliver = [weak = weak_from_this(), reply = std::move(request.reply)](Result<RawJson> answer) {
            auto core = weak.lock();
            if (!core || !reply)
                return;
            if (core->on_main_thread()) {
                reply(answer);
                return;
            }
            core->m_backend->post([reply, answer = std::move(answer)] { reply(answer); });
        };
        Responder responder(state);
        bool app_origin = request.origin == kAppOrigin;

        if (request.command.starts_with("plugin:")) {
            if (!m_context.authority.allows(request.command, request.window_label, app_origin)) {
                responder.reject(request.command + " not allowed on window `" + request.window_label
                    + "` from origin " + request.origin);
                return;
            }
            responder.answer(builtin(request));
            return;
        }
        // Only the program's own pages may reach its commands.
        if (!app_origin) {
            responder.reject("Command " + request.command + " not allowed from origin " + request.origin);
            return;
        }
        Invoke call;
        call.command = std::move(request.command);
        call.payload = std::move(request.payload);
        call.window_label = std::move(request.window_label);
        call.origin = std::move(request.origin);
        call.responder = std::move(responder);
        call.m_core = shared_from_this();
        bool handled = false;
        try {
            handled = m_invoke_handler && m_invoke_handler(call);
        } catch (const std::exception& e) {
            call.responder.reject("Command " + call.command + " failed: " + e.what());
            return;
        } catch (...) {
            call.responder.reject("Command " + call.command + " failed");
            return;
        }
        if (!handled)
            call.responder.reject("Command " + call.command + " not found");
    }

    bool close_requested(const std::string& label) override
    {
        auto slot = find_slot(label);
        if (!slot)
            return true;
        WindowEvent event = CloseRequested {};
        deliver_window_event(slot->id, label, event);
        return !std::get<CloseRequested>(event).prevented;
    }

    void window_destroyed(const std::string& label) override
    {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(m_windows_mutex);
            auto found = m_windows.find(label);
            if (found == m_windows.end())
                return;
            slot = std::move(found->second);
            m_windows.erase(found);
        }
        // The back end may be inside a call of this very window: free it later, off its stack.
        if (!m_backend->post([slot] {})) {
            std::lock_guard lock(m_windows_mutex);
            m_retired.push_back(slot);
        }
        WindowEvent event = Destroyed {};
        deliver_window_event(slot->id, label, event);
    }

    void window_focused(const std::string& label, bool focused) override
    {
        if (auto slot = find_slot(label)) {
            WindowEvent event = FocusChanged { focused };
            deliver_window_event(slot->id, label, event);
        }
    }

    void page_loaded(const std::string& label) override
    {
        if (auto slot = find_slot(label))
            slot->page_listeners.clear();
    }

    // Threads ---------------------------------------------------------------------------------
    bool on_main_thread() const
    {
        std::lock_guard lock(m_loop_mutex);
        return m_loop != Loop::idle && std::this_thread::get_id() == m_main_thread;
    }

    bool loop_running() const
    {
        std::lock_guard lock(m_loop_mutex);
        return m_loop == Loop::running;
    }

    Result<void> post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_loop_mutex);
            if (m_loop == Loop::ended)
                return base::error_message(std::string(kLoopNotRunning));
        }
        if (!m_backend->post(std::move(task)))
            return base::error_message(std::string(kLoopNotRunning));
        return {};
    }

    Result<void> run_now_or_post(std::function<void()> task)
    {
        if (on_main_thread()) {
            task();
            return {};
        }
        return post(std::move(task));
    }

    template <typename T> Result<T> call_on_main(std::function<Result<T>()> work)
    {
        if (on_main_thread())
            return work();
        // Waiting before the loop runs could wait for ever.
        if (!loop_running())
            return base::error_message(std::string(kLoopNotRunning));
        auto waiter = std::make_shared<Waiter<T>>();
        auto task = std::make_shared<MainTask<T>>(std::move(work), waiter);
        if (auto posted = post([task] { task->waiter->settle(task->work()); }); !posted)
            return std::unexpected(posted.error());
        task.reset();
        return waiter->wait();
    }

    // Windows ---------------------------------------------------------------------------------
    std::shared_ptr<Slot> find_slot(std::string_view label) const
    {
        std::lock_guard lock(m_windows_mutex);
        auto found = m_windows.find(label);
        return found == m_windows.end() ? nullptr : found->second;
    }

    std::shared_ptr<Slot> find_slot(std::uint64_t id, std::string_view label) const
    {
        auto slot = find_slot(label);
        return slot && slot->id == id ? slot : nullptr;
    }

    bool window_exists(std::uint64_t id, std::string_view label) const
    {
        std::lock_guard lock(m_windows_mutex);
        auto found = m_windows.find(label);
        return found != m_windows.end() && found->second->id == id;
    }

    Window make_window(const Slot& slot) { return Window(shared_from_this(), slot.label, slot.id); }

    Result<void> window_request(
        std::uint64_t id, const std::string& label, std::function<Result<void>(NativeWindow&)> request)
    {
        if (!window_exists(id, label))
            return base::error_message(window_missing(label));
        if (on_main_thread()) {
            auto slot = find_slot(id, label);
            if (!slot)
                return base::error_message(window_missing(label));
            return request(*slot->native);
        }
        return post([weak = weak_from_this(), id, label, request = std::move(request)] {
            if (auto core = weak.lock())
                if (auto slot = core->find_slot(id, label))
                    (void)request(*slot->native);
        });
    }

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

    Result<void> close_window(std::uint64_t id, const std::string& label)
    {
        return window_request(id, label, [this, id, label](NativeWindow& native) -> Result<void> {
            if (!close_requested(label))
                return {};
            // The handler may have destroyed the window itself.
            if (!find_slot(id, label))
                return {};
            return native.destroy();
        });
    }

    Result<Window> create_window(const WindowConfig& definition)
    {
        WindowConfig config = definition;
        if (!config.icon)
            config.icon = m_context.default_icon;
        return call_on_main<Window>([this, config = std::move(config)]() -> Result<Window> {
            if (config.label.empty())
                return base::error_message("a window needs a label");
            if (find_slot(config.label))
                return base::error_message("a window with the label `" + config.label + "` already exists");
            auto native = m_backend->create_window(config);
            if (!native)
                return std::unexpected(native.error());
            auto slot = std::make_shared<Slot>();
            slot->label = config.label;
            slot->native = std::move(*native);
            {
                std::lock_guard lock(m_windows_mutex);
                slot->id = m_next_window_id++;
                m_windows[config.label] = slot;
            }
            return make_window(*slot);
        });
    }

    void deliver_window_event(std::uint64_t id, const std::string& label, WindowEvent& event)
    {
        if (!m_window_event_handler)
            return;
        try {
            m_window_event_handler(Window(shared_from_this(), label, id), event);
        } catch (...) {
            std::fprintf(stderr, "shell: the window-event handler failed for %s\n", label.c_str());
        }
    }

    // Events ----------------------------------------------------------------------------------
    // `from_page` names the emitting window of an event a page sent; such an event reaches pages
    // only, so a page can never speak to the back end's listeners.
    Result<void> emit(std::optional<std::string> target, const std::string& event, RawJson payload,
        std::optional<std::string> from_page = std::nullopt)
    {
        if (!valid_event_name(event))
            return base::error_message("invalid event name `" + event + "`");
        std::string text = std::move(payload.text);
        auto delivered = run_now_or_post([weak = weak_from_this(), target, event, text] {
            auto core = weak.lock();
            if (!core)
                return;
            std::vector<std::shared_ptr<Slot>> slots;
            {
                std::lock_guard lock(core->m_windows_mutex);
                for (auto& [label, slot] : core->m_windows)
                    if (!target || *target == label)
                        slots.push_back(slot);
            }
            for (auto& slot : slots) {
                auto listening = slot->page_listeners.find(event);
                if (listening != slot->page_listeners.end() && !listening->second.empty()
                    && core->find_slot(slot->id, slot->label))
                    slot->native->deliver_event(event, text);
            }
        });
        if (!delivered)
            return delivered;
        Event copy { event, text, from_page ? EventSource::page : EventSource::backend,
            from_page.value_or("") };
        // Back-end listeners hear back-end events only, and only those sent to everyone.
        if (target || copy.source != EventSource::backend)
            return {};
        std::vector<std::function<void(const Event&)>> handlers;
        {
            std::lock_guard lock(m_listeners_mutex);
            for (auto& [id, listener] : m_listeners)
                if (listener.first == event)
                    handlers.push_back(listener.second);
        }
        if (handlers.empty())
            return {};
        for (auto& handler : handlers) {
            try {
                handler(copy);
            } catch (...) {
                std::fprintf(stderr, "shell: a listener of %s failed\n", event.c_str());
            }
        }
        return {};
    }

    ListenerId listen(const std::string& event, std::function<void(const Event&)> handler)
    {
        std::lock_guard lock(m_listeners_mutex);
        ListenerId id = m_next_listener++;
        m_listeners[id] = { event, std::move(handler) };
        return id;
    }

    void unlisten(ListenerId id)
    {
        std::lock_guard lock(m_listeners_mutex);
        m_listeners.erase(id);
    }

    // Built-in operations, already cleared by the authority. Main thread.
    Result<base::json::Value> builtin(const InvokeRequest& request)
    {
        const std::string& op = request.command;
        auto slot = find_slot(request.window_label);
        if (!slot)
            return base::error_message("current webview is not a WebviewWindow");
        const base::json::Value* args = std::get_if<base::json::Value>(&request.payload);
        auto text_arg = [&](const char* key) -> Result<std::string> {
            if (!args || !args->is_object() || !args->contains(key) || !(*args)[key].is_string())
                return base::error_message(invalid_args(op, key, "expected a string"));
            return (*args)[key].get<std::string>();
        };
        auto payload_arg = [&]() -> base::json::Value {
            if (args && args->is_object() && args->contains("payload"))
                return (*args)["payload"];
            return nullptr;
        };
        if (op == "plugin:event|listen" || op == "plugin:event|unlisten") {
            auto event = text_arg("event");
            if (!event)
                return std::unexpected(event.error());
            if (!valid_event_name(*event))
                return base::error_message("invalid event name `" + *event + "`");
            if (op == "plugin:event|listen") {
                std::uint64_t id = m_next_page_listener++;
                slot->page_listeners[*event].insert(id);
                return base::json::Value(id);
            }
            if (!args->contains("eventId") || !(*args)["eventId"].is_number_unsigned())
                return base::error_message(invalid_args(op, "eventId", "expected an unsigned integer"));
            auto listening = slot->page_listeners.find(*event);
            if (listening != slot->page_listeners.end()) {
                listening->second.erase((*args)["eventId"].get<std::uint64_t>());
                if (listening->second.empty())
                    slot->page_listeners.erase(listening);
            }
            return base::json::Value(nullptr);
        }
        if (op == "plugin:event|emit") {
            auto event = text_arg("event");
            if (!event)
                return std::unexpected(event.error());
            if (auto sent = emit(std::nullopt, *event, RawJson { dump(payload_arg()) }, request.window_label);
                !sent)
                return std::unexpected(sent.error());
            return base::json::Value(nullptr);
        }
        if (op == "plugin:event|emit_to") {
            auto event = text_arg("event");
            if (!event)
                return std::unexpected(event.error());
            auto target = text_arg("target");
            if (!target)
                return std::unexpected(target.error());
            if (auto sent = emit(*target, *event, RawJson { dump(payload_arg()) }, request.window_label);
                !sent)
                return std::unexpected(sent.error());
            return base::json::Value(nullptr);
        }
        if (op == "plugin:window|is_visible") {
            auto visible = slot->native->is_visible();
            if (!visible)
                return std::unexpected(visible.error());
            return base::json::Value(*visible);
        }
        if (op == "plugin:window|start_dragging") {
            if (auto dragged = slot->native->start_dragging(); !dragged)
                return std::unexpected(dragged.error());
            return base::json::Value(nullptr);
        }
        return base::error_message(op + " is not available");
    }

    // Run -------------------------------------------------------------------------------------
    Result<void> exit(int code)
    {
        {
            std::lock_guard lock(m_loop_mutex);
            if (m_loop == Loop::ended)
                return base::error_message(std::string(kLoopNotRunning));
            if (!m_exit_code)
                m_exit_code = code;
        }
        return run_now_or_post([weak = weak_from_this()] {
            if (auto core = weak.lock())
                core->m_backend->quit();
        });
    }

    Result<int> run(RunEventHandler on_run_event)
    {
        if (m_signalled)
            return 0;
        {
            std::lock_guard lock(m_loop_mutex);
            if (m_loop != Loop::idle)
                return base::error_message("the shell runs only once");
            m_loop = Loop::running;
            m_main_thread = std::this_thread::get_id();
        }
        std::optional<std::string> setup_failure;
        m_backend->run([&] {
            if (!m_setup)
                return;
            Result<void> done;
            try {
                done = m_setup(handle());
            } catch (const std::exception& e) {
                done = base::error_message(std::string("setup failed: ") + e.what());
            }
            if (!done) {
                setup_failure = done.error();
                m_backend->quit();
            }
        });
        int code = 0;
        {
            std::lock_guard lock(m_loop_mutex);
            m_loop = Loop::ended;
            code = m_exit_code.value_or(0);
        }
        if (setup_failure)
            return base::error_message(*setup_failure);
        if (on_run_event) {
            try {
                on_run_event(handle(), RunEvent { RunEvent::Kind::exit, code });
            } catch (...) {
                std::fprintf(stderr, "shell: the run-event handler failed\n");
            }
        }
        return code;
    }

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

    mutable std::mutex m_loop_mutex;
    Loop m_loop = Loop::idle;
    std::thread::id m_main_thread;
    std::optional<int> m_exit_code;
};

// Responder -------------------------------------------------------------------------------------

Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        if (m_state && !m_state->answered)
            reject("Command " + m_state->command + " dropped its answer");
        m_state = std::move(other.m_state);
    }
    return *this;
}

Responder::~Responder()
{
    if (m_state && !m_state->answered)
        reject("Command " + m_state->command + " dropped its answer");
}

bool Responder::answer(Result<RawJson> answer)
{
    if (!m_state || m_state->answered.exchange(true))
        return false;
    m_state->deliver(std::move(answer));
    return true;
}

bool Responder::answer(Result<base::json::Value> answer)
{
    if (!answer)
        return this->answer(Result<RawJson>(std::unexpected(std::move(answer.error()))));
    return this->answer(Result<RawJson>(RawJson { dump(*answer) }));
}

bool Responder::resolve(const base::json::Value& value)
{
    return answer(Result<RawJson>(RawJson { dump(value) }));
}

bool Responder::resolve(RawJson value) { return answer(Result<RawJson>(std::move(value))); }

bool Responder::reject(std::string error_text)
{
    return answer(Result<RawJson>(std::unexpected(std::move(error_text))));
}

bool Responder::answered() const { return m_state && m_state->answered; }

// Invoke ------------------------------------------------------------------------------------------

Result<Window> Invoke::window() const
{
    if (m_core)
        if (auto slot = m_core->find_slot(window_label))
            return m_core->make_window(*slot);
    return base::error_message("current webview is not a WebviewWindow");
}

AppHandle Invoke::app_handle() const { return AppHandle(m_core); }

Result<const base::json::Value*> Invoke::argument(std::string_view key) const
{
    if (!std::holds_alternative<base::json::Value>(payload))
        return base::error_message(invalid_args(command, key,
            "command " + command + " expected a value for key " + std::string(key)
                + " but the IPC call used a bytes payload"));
    const base::json::Value& body = std::get<base::json::Value>(payload);
    if (body.is_object())
        if (auto found = body.find(key); found != body.end())
            return &*found;
    return base::error_message(
        invalid_args(command, key, "command " + command + " missing required key " + std::string(key)));
}

// Window ------------------------------------------------------------------------------------------

AppHandle Window::app_handle() const { return AppHandle(m_core); }

#define TB_WINDOW_REQUEST(name, params, call)                                                                \
    Result<void> Window::name params const                                                                   \
    {                                                                                                        \
        return m_core->window_request(m_id, m_label, [=](NativeWindow& native) { return call; });            \
    }

TB_WINDOW_REQUEST(show, (), native.show())
TB_WINDOW_REQUEST(hide, (), native.hide())
TB_WINDOW_REQUEST(set_focus, (), native.set_focus())
TB_WINDOW_REQUEST(minimize, (), native.minimize())
TB_WINDOW_REQUEST(unminimize, (), native.unminimize())
TB_WINDOW_REQUEST(destroy, (), native.destroy())
TB_WINDOW_REQUEST(center, (), native.center())
TB_WINDOW_REQUEST(set_size, (PhysicalSize size), native.set_size(size))
TB_WINDOW_REQUEST(set_size, (LogicalSize size), native.set_logical_size(size))
TB_WINDOW_REQUEST(set_min_size, (std::optional<LogicalSize> size), native.set_min_size(size))
TB_WINDOW_REQUEST(set_position, (PhysicalPosition position), native.set_position(position))
TB_WINDOW_REQUEST(set_always_on_top, (bool on), native.set_always_on_top(on))
TB_WINDOW_REQUEST(set_ignore_cursor_events, (bool ignore), native.set_ignore_cursor_events(ignore))
TB_WINDOW_REQUEST(set_focusable, (bool focusable), native.set_focusable(focusable))
TB_WINDOW_REQUEST(set_background_color, (std::optional<Color> color), native.set_background_color(color))
TB_WINDOW_REQUEST(
    set_webview_background_color, (std::optional<Color> color), native.set_webview_background_color(color))
TB_WINDOW_REQUEST(request_user_attention, (bool on), native.request_user_attention(on))
#undef TB_WINDOW_REQUEST

Result<void> Window::close() const { return m_core->close_window(m_id, m_label); }

#define TB_WINDOW_QUERY(type, name)                                                                          \
    Result<type> Window::name() const                                                                        \
    {                                                                                                        \
        return m_core->window_query<type>(                                                                   \
            m_id, m_label, [](NativeWindow& native) { return native.name(); });                              \
    }

TB_WINDOW_QUERY(bool, is_visible)
TB_WINDOW_QUERY(bool, is_focused)
TB_WINDOW_QUERY(bool, is_minimized)
TB_WINDOW_QUERY(PhysicalSize, inner_size)
TB_WINDOW_QUERY(PhysicalSize, outer_size)
TB_WINDOW_QUERY(PhysicalPosition, inner_position)
TB_WINDOW_QUERY(PhysicalPosition, outer_position)
TB_WINDOW_QUERY(double, scale_factor)
TB_WINDOW_QUERY(std::optional<Monitor>, current_monitor)
TB_WINDOW_QUERY(NativeHandle, native_handle)
#undef TB_WINDOW_QUERY

Result<std::vector<Monitor>> Window::available_monitors() const { return app_handle().available_monitors(); }

Result<std::optional<Monitor>> Window::primary_monitor() const { return app_handle().primary_monitor(); }

Result<void> Window::emit(const std::string& event, const base::json::Value& payload) const
{
    return m_core->emit(m_label, event, RawJson { dump(payload) });
}

Result<void> Window::emit(const std::string& event, RawJson payload) const
{
    return m_core->emit(m_label, event, std::move(payload));
}

// AppHandle ---------------------------------------------------------------------------------------

bool AppHandle::manage_erased(const std::type_info& type, std::shared_ptr<void> state) const
{
    std::lock_guard lock(m_core->m_states_mutex);
    return m_core->m_states.emplace(std::type_index(type), std::move(state)).second;
}

std::shared_ptr<void> AppHandle::find_erased(const std::type_info& type) const
{
    std::lock_guard lock(m_core->m_states_mutex);
    auto found = m_core->m_states.find(std::type_index(type));
    return found == m_core->m_states.end() ? nullptr : found->second;
}

Result<void> AppHandle::emit(const std::string& event, const base::json::Value& payload) const
{
    return m_core->emit(std::nullopt, event, RawJson { dump(payload) });
}

Result<void> AppHandle::emit(const std::string& event, RawJson payload) const
{
    return m_core->emit(std::nullopt, event, std::move(payload));
}

Result<void> AppHandle::emit_to(
    const std::string& label, const std::string& event, const base::json::Value& payload) const
{
    return m_core->emit(label, event, RawJson { dump(payload) });
}

Result<void> AppHandle::emit_to(const std::string& label, const std::string& event, RawJson payload) const
{
    return m_core->emit(label, event, std::move(payload));
}

ListenerId AppHandle::listen(const std::string& event, std::function<void(const Event&)> handler) const
{
    return m_core->listen(event, std::move(handler));
}

void AppHandle::unlisten(ListenerId id) const { m_core->unlisten(id); }

std::optional<Window> AppHandle::get_window(std::string_view label) const
{
    if (auto slot = m_core->find_slot(label))
        return m_core->make_window(*slot);
    return std::nullopt;
}

std::vector<Window> AppHandle::windows() const
{
    std::vector<std::shared_ptr<AppCore::Slot>> slots;
    {
        std::lock_guard lock(m_core->m_windows_mutex);
        for (auto& [label, slot] : m_core->m_windows)
            slots.push_back(slot);
    }
    std::vector<Window> windows;
    for (auto& slot : slots)
        windows.push_back(m_core->make_window(*slot));
    return windows;
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const
{
    return m_core->create_window(config);
}

Result<std::vector<Monitor>> AppHandle::available_monitors() const
{
    return m_core->call_on_main<std::vector<Monitor>>(
        [core = m_core.get()]() -> Result<std::vector<Monitor>> { return core->m_backend->monitors(); });
}

Result<std::optional<Monitor>> AppHandle::primary_monitor() const
{
    return m_core->call_on_main<std::optional<Monitor>>(
        [core = m_core.get()]() -> Result<std::optional<Monitor>> {
            return core->m_backend->primary_monitor();
        });
}

Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const
{
    return m_core->run_now_or_post(std::move(task));
}

bool AppHandle::on_main_thread() const { return m_core->on_main_thread(); }

Result<void> AppHandle::exit(int code) const { return m_core->exit(code); }

const AppContext& AppHandle::context() const { return m_core->m_context; }

const std::string& AppHandle::version() const { return m_core->m_context.version; }

Result<std::filesystem::path> AppHandle::app_data_dir() const { return base::roaming_app_data_folder(); }

Result<std::filesystem::path> AppHandle::app_local_data_dir() const { return base::local_app_data_folder(); }

Result<std::filesystem::path> AppHandle::app_log_dir() const
{
    auto folder = base::local_app_data_folder();
    if (!folder)
        return folder;
    return *folder / "logs";
}

AsyncRuntime& AppHandle::async_runtime() const { return *m_core->m_async_runtime; }

TrayFacility& AppHandle::tray() const { return m_core->m_backend->tray(); }

GlobalShortcutFacility& AppHandle::global_shortcuts() const { return m_core->m_backend->global_shortcuts(); }

DialogFacility& AppHandle::dialogs() const { return m_core->m_backend->dialogs(); }

NotificationFacility& AppHandle::notifications() const { return m_core->m_backend->notifications(); }

MessageBoxFacility& AppHandle::message_boxes() const { return m_core->m_backend->message_boxes(); }

// App and Builder ---------------------------------------------------------------------------------

App::~App()
{
    if (m_core && m_core->m_async_runtime)
        m_core->m_async_runtime->stop_blocking();
}

Result<int> App::run(RunEventHandler on_run_event) { return m_core->run(std::move(on_run_event)); }

bool App::signalled_other_instance() const { return m_core->m_signalled; }

struct Builder::Parts {
    AppContext context;
    std::shared_ptr<Backend> backend;
    std::optional<std::vector<std::string>> single_instance_args;
    SecondInstanceHandler on_second;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    ShortcutHandler on_shortcut;
    SetupHook setup;
    WindowEventHandler on_window_event;
    InvokeHandler invoke_handler;
};

Builder::Builder(AppContext context, std::shared_ptr<Backend> backend)
    : m_parts(std::make_unique<Parts>())
{
    m_parts->context = std::move(context);
    m_parts->backend = std::move(backend);
}

Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(std::vector<std::string> args, SecondInstanceHandler on_second)
{
    m_parts->single_instance_args = std::move(args);
    m_parts->on_second = std::move(on_second);
    return *this;
}

void Builder::manage_erased(const std::type_info& type, std::shared_ptr<void> state)
{
    m_parts->states.emplace_back(std::type_index(type), std::move(state));
}

Builder& Builder::on_global_shortcut(ShortcutHandler handler)
{
    m_parts->on_shortcut = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_parts->setup = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler)
{
    m_parts->on_window_event = std::move(handler);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    m_parts->invoke_handler = std::move(handler);
    return *this;
}

Result<App> Builder::build()
{
    if (!m_parts->backend)
        return base::error_message("the shell needs a back end");
    auto core = std::make_shared<AppCore>(std::move(m_parts->context), m_parts->backend);

    if (m_parts->single_instance_args) {
        std::error_code ignored;
        auto cwd = std::filesystem::current_path(ignored).string();
        // The guard's thread only posts; it never holds the core, so the core is never freed there.
        auto on_second = [backend = std::weak_ptr<Backend>(core->m_backend),
                             weak = std::weak_ptr<AppCore>(core)](
                             std::vector<std::string> args, std::string cwd) {
            auto target = backend.lock();
            if (!target)
                return;
            target->post([weak, args = std::move(args), cwd = std::move(cwd)] {
                auto core = weak.lock();
                if (!core || !core->m_on_second)
                    return;
                try {
                    core->m_on_second(core->handle(), args, cwd);
                } catch (const std::exception& failure) {
                    std::fprintf(stderr, "shell: the second-start handler failed: %s\n", failure.what());
                } catch (...) {
                    std::fprintf(stderr, "shell: the second-start handler failed\n");
                }
            });
        };
        auto folder = runtime_dir();
        auto guard = folder ? SingleInstance::acquire(
                         *folder, core->m_context.identifier, *m_parts->single_instance_args, cwd, on_second)
                            : Result<std::unique_ptr<SingleInstance>>(std::unexpected(folder.error()));
        if (!guard) {
            // Without a guard the program still starts; a second start then runs beside it.
            std::fprintf(stderr, "shell: no single-instance guard: %s\n", guard.error().c_str());
        } else if (!(*guard)->primary()) {
            core->m_signalled = true;
        } else {
            core->m_single_instance = std::move(*guard);
            core->m_on_second = std::move(m_parts->on_second);
        }
    }

    for (auto& [type, state] : m_parts->states)
        core->m_states.emplace(type, std::move(state));
    core->m_async_runtime = std::make_unique<AsyncRuntime>();
    core->m_shortcut_handler = std::move(m_parts->on_shortcut);
    core->m_setup = std::move(m_parts->setup);
    core->m_window_event_handler = std::move(m_parts->on_window_event);
    core->m_invoke_handler = std::move(m_parts->invoke_handler);

    core->m_backend->attach(core);
    core->m_backend->global_shortcuts().set_handler(
        [weak = std::weak_ptr<AppCore>(core)](const std::string& shortcut, ShortcutState state) {
            if (auto core = weak.lock(); core && core->m_shortcut_handler)
                core->m_shortcut_handler(core->handle(), shortcut, state);
        });
    return App(std::move(core));
}

}
