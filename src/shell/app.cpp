#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <cxxabi.h>

#include "base/app_data.h"
#include "shell/app_core.h"

namespace shell {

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

// The loop and its threads ----------------------------------------------------------------------

AppCore::AppCore(AppContext context, std::shared_ptr<Backend> backend)
    : m_context(std::move(context))
    , m_backend(std::move(backend))
{
}

AppCore::~AppCore()
{
    // The guard's thread must stop before the handlers it calls go away.
    m_single_instance.reset();
}

bool AppCore::on_main_thread() const
{
    std::lock_guard lock(m_loop_mutex);
    return m_loop != Loop::idle && std::this_thread::get_id() == m_main_thread;
}

bool AppCore::loop_running() const
{
    std::lock_guard lock(m_loop_mutex);
    return m_loop == Loop::running;
}

Result<void> AppCore::post(std::function<void()> task)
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

Result<void> AppCore::run_now_or_post(std::function<void()> task)
{
    if (on_main_thread()) {
        task();
        return {};
    }
    return post(std::move(task));
}

Result<void> AppCore::exit(int code)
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

Result<int> AppCore::run(RunEventHandler on_run_event)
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

bool App::other_instance_windowless() const { return m_core->m_other_windowless; }

struct Builder::Parts {
    AppContext context;
    std::shared_ptr<Backend> backend;
    std::optional<std::vector<std::string>> single_instance_args;
    SecondInstanceHandler on_second;
    bool windowless = false;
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

Builder& Builder::single_instance(
    std::vector<std::string> args, SecondInstanceHandler on_second, bool windowless)
{
    m_parts->single_instance_args = std::move(args);
    m_parts->on_second = std::move(on_second);
    m_parts->windowless = windowless;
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
        auto folder = runtime_folder();
        if (folder && !folder->passed_over.empty())
            std::fprintf(stderr, "shell: %s; the single-instance guard is in %s\n",
                folder->passed_over.c_str(), folder->path.c_str());
        auto guard = folder ? SingleInstance::acquire(folder->path, core->m_context.identifier,
                         *m_parts->single_instance_args, cwd, on_second,
                         m_parts->windowless ? "windowless" : "", folder->private_fallback)
                            : Result<std::unique_ptr<SingleInstance>>(std::unexpected(folder.error()));
        // Never unguarded: a second instance beside the first would overwrite its files.
        if (!guard)
            return base::error_message("no single-instance guard: " + guard.error());
        if (!(*guard)->primary()) {
            core->m_signalled = true;
            core->m_other_windowless = (*guard)->note() == "windowless";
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
