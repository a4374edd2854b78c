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
        : context_(std::move(context))
        , backend_(std::move(backend))
    {
    }

    ~AppCore() override
    {
        // The guard's thread must stop before the handlers it calls go away.
        single_instance_.reset();
    }

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // BackendHost ------------------------------------------------------------------------------
    const AppContext& context() const override { return context_; }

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
            core->backend_->post([reply, answer = std::move(answer)] { reply(answer); });
        };
        Responder responder(state);
        bool app_origin = request.origin == kAppOrigin;

        if (request.command.starts_with("plugin:")) {
            if (!context_.authority.allows(request.command, request.window_label, app_origin)) {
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
        call.core_ = shared_from_this();
        bool handled = false;
        try {
            handled = invoke_handler_ && invoke_handler_(call);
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
            std::lock_guard lock(windows_mutex_);
            auto found = windows_.find(label);
            if (found == windows_.end())
                return;
            slot = std::move(found->second);
            windows_.erase(found);
        }
        // The back end may be inside a call of this very window: free it later, off its stack.
        if (!backend_->post([slot] {})) {
            std::lock_guard lock(windows_mutex_);
            retired_.push_back(slot);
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
        std::lock_guard lock(loop_mutex_);
        return loop_ != Loop::idle && std::this_thread::get_id() == main_thread_;
    }

    bool loop_running() const
    {
        std::lock_guard lock(loop_mutex_);
        return loop_ == Loop::running;
    }

    Result<void> post(std::function<void()> task)
    {
        {
            std::lock_guard lock(loop_mutex_);
            if (loop_ == Loop::ended)
                return base::error_message(std::string(kLoopNotRunning));
        }
        if (!backend_->post(std::move(task)))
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
        std::lock_guard lock(windows_mutex_);
        auto found = windows_.find(label);
        return found == windows_.end() ? nullptr : found->second;
    }

    std::shared_ptr<Slot> find_slot(std::uint64_t id, std::string_view label) const
    {
        auto slot = find_slot(label);
        return slot && slot->id == id ? slot : nullptr;
    }

    bool window_exists(std::uint64_t id, std::string_view label) const
    {
        std::lock_guard lock(windows_mutex_);
        auto found = windows_.find(label);
        return found != windows_.end() && found->second->id == id;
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
            config.icon = context_.default_icon;
        return call_on_main<Window>([this, config = std::move(config)]() -> Result<Window> {
            if (config.label.empty())
                return base::error_message("a window needs a label");
            if (find_slot(config.label))
                return base::error_message("a window with the label `" + config.label + "` already exists");
            auto native = backend_->create_window(config);
            if (!native)
                return std::unexpected(native.error());
            auto slot = std::make_shared<Slot>();
            slot->label = config.label;
            slot->native = std::move(*native);
            {
                std::lock_guard lock(windows_mutex_);
                slot->id = next_window_id_++;
                windows_[config.label] = slot;
            }
            return make_window(*slot);
        });
    }

    void deliver_window_event(std::uint64_t id, const std::string& label, WindowEvent& event)
    {
        if (!window_event_handler_)
            return;
        try {
            window_event_handler_(Window(shared_from_this(), label, id), event);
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
                std::lock_guard lock(core->windows_mutex_);
                for (auto& [label, slot] : core->windows_)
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
            std::lock_guard lock(listeners_mutex_);
            for (auto& [id, listener] : listeners_)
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
        std::lock_guard lock(listeners_mutex_);
        ListenerId id = next_listener_++;
        listeners_[id] = { event, std::move(handler) };
        return id;
    }

    void unlisten(ListenerId id)
    {
        std::lock_guard lock(listeners_mutex_);
        listeners_.erase(id);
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
                std::uint64_t id = next_page_listener_++;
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
            std::lock_guard lock(loop_mutex_);
            if (loop_ == Loop::ended)
                return base::error_message(std::string(kLoopNotRunning));
            if (!exit_code_)
                exit_code_ = code;
        }
        return run_now_or_post([weak = weak_from_this()] {
            if (auto core = weak.lock())
                core->backend_->quit();
        });
    }

    Result<int> run(RunEventHandler on_run_event)
    {
        if (signalled_)
            return 0;
        {
            std::lock_guard lock(loop_mutex_);
            if (loop_ != Loop::idle)
                return base::error_message("the shell runs only once");
            loop_ = Loop::running;
            main_thread_ = std::this_thread::get_id();
        }
        std::optional<std::string> setup_failure;
        backend_->run([&] {
            if (!setup_)
                return;
            Result<void> done;
            try {
                done = setup_(handle());
            } catch (const std::exception& e) {
                done = base::error_message(std::string("setup failed: ") + e.what());
            }
            if (!done) {
                setup_failure = done.error();
                backend_->quit();
            }
        });
        int code = 0;
        {
            std::lock_guard lock(loop_mutex_);
            loop_ = Loop::ended;
            code = exit_code_.value_or(0);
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

    AppContext context_;
    std::shared_ptr<Backend> backend_;
    std::unique_ptr<AsyncRuntime> async_runtime_;

    mutable std::mutex states_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> windows_;
    std::vector<std::shared_ptr<Slot>> retired_;
    std::uint64_t next_window_id_ = 1;

    mutable std::mutex listeners_mutex_;
    std::map<ListenerId, std::pair<std::string, std::function<void(const Event&)>>> listeners_;
    ListenerId next_listener_ = 1;
    std::atomic<std::uint64_t> next_page_listener_ { 1 };

    InvokeHandler invoke_handler_;
    WindowEventHandler window_event_handler_;
    ShortcutHandler shortcut_handler_;
    SetupHook setup_;
    SecondInstanceHandler on_second_;
    std::unique_ptr<SingleInstance> single_instance_;
    bool signalled_ = false;

    mutable std::mutex loop_mutex_;
    Loop loop_ = Loop::idle;
    std::thread::id main_thread_;
    std::optional<int> exit_code_;
};

// Responder -------------------------------------------------------------------------------------

Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        if (state_ && !state_->answered)
            reject("Command " + state_->command + " dropped its answer");
        state_ = std::move(other.state_);
    }
    return *this;
}

Responder::~Responder()
{
    if (state_ && !state_->answered)
        reject("Command " + state_->command + " dropped its answer");
}

bool Responder::answer(Result<RawJson> answer)
{
    if (!state_ || state_->answered.exchange(true))
        return false;
    state_->deliver(std::move(answer));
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

bool Responder::answered() const { return state_ && state_->answered; }

// Invoke ------------------------------------------------------------------------------------------

Result<Window> Invoke::window() const
{
    if (core_)
        if (auto slot = core_->find_slot(window_label))
            return core_->make_window(*slot);
    return base::error_message("current webview is not a WebviewWindow");
}

AppHandle Invoke::app_handle() const { return AppHandle(core_); }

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

AppHandle Window::app_handle() const { return AppHandle(core_); }

#define TB_WINDOW_REQUEST(name, params, call)                                                                \
    Result<void> Window::name params const                                                                   \
    {                                                                                                        \
        return core_->window_request(id_, label_, [=](NativeWindow& native) { return call; });               \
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

Result<void> Window::close() const { return core_->close_window(id_, label_); }

#define TB_WINDOW_QUERY(type, name)                                                                          \
    Result<type> Window::name() const                                                                        \
    {                                                                                                        \
        return core_->window_query<type>(id_, label_, [](NativeWindow& native) { return native.name(); });   \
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
    return core_->emit(label_, event, RawJson { dump(payload) });
}

Result<void> Window::emit(const std::string& event, RawJson payload) const
{
    return core_->emit(label_, event, std::move(payload));
}

// AppHandle ---------------------------------------------------------------------------------------

bool AppHandle::manage_erased(const std::type_info& type, std::shared_ptr<void> state) const
{
    std::lock_guard lock(core_->states_mutex_);
    return core_->states_.emplace(std::type_index(type), std::move(state)).second;
}

std::shared_ptr<void> AppHandle::find_erased(const std::type_info& type) const
{
    std::lock_guard lock(core_->states_mutex_);
    auto found = core_->states_.find(std::type_index(type));
    return found == core_->states_.end() ? nullptr : found->second;
}

Result<void> AppHandle::emit(const std::string& event, const base::json::Value& payload) const
{
    return core_->emit(std::nullopt, event, RawJson { dump(payload) });
}

Result<void> AppHandle::emit(const std::string& event, RawJson payload) const
{
    return core_->emit(std::nullopt, event, std::move(payload));
}

Result<void> AppHandle::emit_to(
    const std::string& label, const std::string& event, const base::json::Value& payload) const
{
    return core_->emit(label, event, RawJson { dump(payload) });
}

Result<void> AppHandle::emit_to(const std::string& label, const std::string& event, RawJson payload) const
{
    return core_->emit(label, event, std::move(payload));
}

ListenerId AppHandle::listen(const std::string& event, std::function<void(const Event&)> handler) const
{
    return core_->listen(event, std::move(handler));
}

void AppHandle::unlisten(ListenerId id) const { core_->unlisten(id); }

std::optional<Window> AppHandle::get_window(std::string_view label) const
{
    if (auto slot = core_->find_slot(label))
        return core_->make_window(*slot);
    return std::nullopt;
}

std::vector<Window> AppHandle::windows() const
{
    std::vector<std::shared_ptr<AppCore::Slot>> slots;
    {
        std::lock_guard lock(core_->windows_mutex_);
        for (auto& [label, slot] : core_->windows_)
            slots.push_back(slot);
    }
    std::vector<Window> windows;
    for (auto& slot : slots)
        windows.push_back(core_->make_window(*slot));
    return windows;
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const
{
    return core_->create_window(config);
}

Result<std::vector<Monitor>> AppHandle::available_monitors() const
{
    return core_->call_on_main<std::vector<Monitor>>(
        [core = core_.get()]() -> Result<std::vector<Monitor>> { return core->backend_->monitors(); });
}

Result<std::optional<Monitor>> AppHandle::primary_monitor() const
{
    return core_->call_on_main<std::optional<Monitor>>(
        [core = core_.get()]() -> Result<std::optional<Monitor>> {
            return core->backend_->primary_monitor();
        });
}

Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const
{
    return core_->run_now_or_post(std::move(task));
}

bool AppHandle::on_main_thread() const { return core_->on_main_thread(); }

Result<void> AppHandle::exit(int code) const { return core_->exit(code); }

const AppContext& AppHandle::context() const { return core_->context_; }

const std::string& AppHandle::version() const { return core_->context_.version; }

Result<std::filesystem::path> AppHandle::app_data_dir() const { return base::roaming_app_data_folder(); }

Result<std::filesystem::path> AppHandle::app_local_data_dir() const { return base::local_app_data_folder(); }

Result<std::filesystem::path> AppHandle::app_log_dir() const
{
    auto folder = base::local_app_data_folder();
    if (!folder)
        return folder;
    return *folder / "logs";
}

AsyncRuntime& AppHandle::async_runtime() const { return *core_->async_runtime_; }

TrayFacility& AppHandle::tray() const { return core_->backend_->tray(); }

GlobalShortcutFacility& AppHandle::global_shortcuts() const { return core_->backend_->global_shortcuts(); }

DialogFacility& AppHandle::dialogs() const { return core_->backend_->dialogs(); }

NotificationFacility& AppHandle::notifications() const { return core_->backend_->notifications(); }

MessageBoxFacility& AppHandle::message_boxes() const { return core_->backend_->message_boxes(); }

// App and Builder ---------------------------------------------------------------------------------

Result<int> App::run(RunEventHandler on_run_event) { return core_->run(std::move(on_run_event)); }

bool App::signalled_other_instance() const { return core_->signalled_; }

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
    : parts_(std::make_unique<Parts>())
{
    parts_->context = std::move(context);
    parts_->backend = std::move(backend);
}

Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(std::vector<std::string> args, SecondInstanceHandler on_second)
{
    parts_->single_instance_args = std::move(args);
    parts_->on_second = std::move(on_second);
    return *this;
}

void Builder::manage_erased(const std::type_info& type, std::shared_ptr<void> state)
{
    parts_->states.emplace_back(std::type_index(type), std::move(state));
}

Builder& Builder::on_global_shortcut(ShortcutHandler handler)
{
    parts_->on_shortcut = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    parts_->setup = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler)
{
    parts_->on_window_event = std::move(handler);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    parts_->invoke_handler = std::move(handler);
    return *this;
}

Result<App> Builder::build()
{
    if (!parts_->backend)
        return base::error_message("the shell needs a back end");
    auto core = std::make_shared<AppCore>(std::move(parts_->context), parts_->backend);

    if (parts_->single_instance_args) {
        std::error_code ignored;
        auto cwd = std::filesystem::current_path(ignored).string();
        // The guard's thread only posts; it never holds the core, so the core is never freed there.
        auto on_second = [backend = std::weak_ptr<Backend>(core->backend_),
                             weak = std::weak_ptr<AppCore>(core)](
                             std::vector<std::string> args, std::string cwd) {
            auto target = backend.lock();
            if (!target)
                return;
            target->post([weak, args = std::move(args), cwd = std::move(cwd)] {
                auto core = weak.lock();
                if (!core || !core->on_second_)
                    return;
                try {
                    core->on_second_(core->handle(), args, cwd);
                } catch (const std::exception& failure) {
                    std::fprintf(stderr, "shell: the second-start handler failed: %s\n", failure.what());
                } catch (...) {
                    std::fprintf(stderr, "shell: the second-start handler failed\n");
                }
            });
        };
        auto folder = runtime_dir();
        auto guard = folder ? SingleInstance::acquire(
                         *folder, core->context_.identifier, *parts_->single_instance_args, cwd, on_second)
                            : Result<std::unique_ptr<SingleInstance>>(std::unexpected(folder.error()));
        if (!guard) {
            // Without a guard the program still starts; a second start then runs beside it.
            std::fprintf(stderr, "shell: no single-instance guard: %s\n", guard.error().c_str());
        } else if (!(*guard)->primary()) {
            core->signalled_ = true;
        } else {
            core->single_instance_ = std::move(*guard);
            core->on_second_ = std::move(parts_->on_second);
        }
    }

    for (auto& [type, state] : parts_->states)
        core->states_.emplace(type, std::move(state));
    core->async_runtime_ = std::make_unique<AsyncRuntime>();
    core->shortcut_handler_ = std::move(parts_->on_shortcut);
    core->setup_ = std::move(parts_->setup);
    core->window_event_handler_ = std::move(parts_->on_window_event);
    core->invoke_handler_ = std::move(parts_->invoke_handler);

    core->backend_->attach(core);
    core->backend_->global_shortcuts().set_handler(
        [weak = std::weak_ptr<AppCore>(core)](const std::string& shortcut, ShortcutState state) {
            if (auto core = weak.lock(); core && core->shortcut_handler_)
                core->shortcut_handler_(core->handle(), shortcut, state);
        });
    return App(std::move(core));
}

}
