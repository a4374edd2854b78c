#include "main/entry.h"

#include "assets/assets.h"
#include "base/app_data.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/overrides.h"
#include "base/result.h"
#include "base/thread_name.h"
#include "client_config/client_config.h"
#include "commands/dispatcher.h"
#include "commands/readiness.h"
#include "main/handlers.h"
#include "main/icon.h"
#ifdef TOLLENBROOK_TEST_HOOKS
#include "main/headless_console.h"
#endif
#include "commands/tracking_commands.h"
#include "gpu_ocr/gpu_ocr.h"
#include "main/setup.h"
#include "mobile/mobile.h"
#include "notifications/notifications.h"
#include "runtime/loop.h"
#include "shell/app.h"
#include "shell/desktop.h"
#include "shell_gtk/module_digest.h"
#include "shell_headless/headless.h"
#include "signing/semver.h"
#include "ui_bundle/ui_bundle.h"
#include "updates/updates.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace main {

StartMode start_mode(std::span<const std::string> arguments)
{
    if (arguments.size() >= 2 && arguments[1] == "--inspect-raid")
        return StartMode::inspection;
    if (commands::holds_self_test_flag(arguments))
        return StartMode::self_test;
    return StartMode::normal;
}

Result<void> run_on_large_stack(std::function<void()> work)
{
    pthread_attr_t attributes;
    if (int failed = pthread_attr_init(&attributes); failed != 0)
        return base::error_message(
            std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
    int failed = pthread_attr_setstacksize(&attributes, kContextStackSize);
    pthread_t thread {};
    // An exception may not end the thread's top: it is carried over and thrown again here.
    struct Work {
        std::function<void()> run;
        std::exception_ptr thrown;
    } job { std::move(work), nullptr };
    if (failed == 0) {
        failed = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                auto* job = static_cast<Work*>(argument);
                base::name_this_thread("app-context");
                try {
                    job->run();
                } catch (...) {
                    job->thrown = std::current_exception();
                }
                return nullptr;
            },
            &job);
    }
    pthread_attr_destroy(&attributes);
    if (failed != 0)
        return base::error_message(
            std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
    pthread_join(thread, nullptr);
    if (job.thrown)
        std::rethrow_exception(job.thrown);
    return {};
}

void adopt_ui_version(shell::AppContext& context, const std::string& text, const signing::Version& version)
{
    // The package's version follows, so everything that reports a version reports the UI's.
    context.version = text;
    context.package.version = text;
    context.package.major = static_cast<unsigned>(version.major);
    context.package.minor = static_cast<unsigned>(version.minor);
    context.package.patch = static_cast<unsigned>(version.patch);
}

}

namespace main {

namespace {

    constexpr std::string_view kNoGuard = "no single-instance guard: ";

    constexpr std::string_view kVerificationMessage
        = "Application files could not be verified. Please reinstall the latest Tollenbrook version.";

    bool headless_requested()
    {
        const char* value = std::getenv("TOLLENBROOK_HEADLESS");
        return value != nullptr && std::string_view(value) == "1";
    }

    // Decided once, before the first view: off where GL would be drawn in software anyway (no
    // render node, or software GL asked for, as on virtual displays).
    bool hardware_acceleration_usable()
    {
        if (const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
            software != nullptr && *software != '\0' && std::string_view(software) != "0")
            return false;
        std::error_code failed;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", failed)) {
            if (entry.path().filename().string().starts_with("renderD"))
                return true;
        }
        return false;
    }

    [[noreturn]] void fault(const std::string& message);

    // The desktop module, loaded on first use from beside the program.
    const Result<const shell::DesktopModule*>& desktop_module()
    {
        static const Result<const shell::DesktopModule*> loaded
            = []() -> Result<const shell::DesktopModule*> {
            auto program = ui_bundle::running_executable();
            if (!program)
                return std::unexpected("the program's own path is unknown: " + program.error());
            return shell::load_desktop_module(
                program->parent_path() / shell_gtk::kModuleFileName, shell_gtk::kModuleDigest);
        }();
        return loaded;
    }

    // A module that is missing or of another build ends the start: the installation is broken.
    const shell::DesktopModule& required_desktop_module()
    {
        const auto& module = desktop_module();
        if (!module)
            fault("Tollenbrook could not load its desktop module: " + module.error());
        return **module;
    }

    // The desktop back end when a display opens, else none. Without a display named the module is
    // not even loaded.
    std::shared_ptr<shell::DesktopBackend> desktop_backend()
    {
        if (headless_requested() || !shell::display_named() || !required_desktop_module().display_available())
            return nullptr;
        shell::DesktopOptions options;
        if (auto folder = base::local_app_data_folder())
            options.data_dir = *folder;
        options.hardware_acceleration = hardware_acceleration_usable();
        auto backend = required_desktop_module().create(options);
        if (auto opened = backend->open(); !opened) {
            std::fprintf(stderr, "The display could not be opened, running without windows: %s\n",
                opened.error().c_str());
            return nullptr;
        }
        return backend;
    }

    // Said once, on the standard error stream: without windows there is neither a tray nor a window
    // to end the program from.
    void tell_headless_start()
    {
        std::fprintf(stderr,
            "Tollenbrook runs without windows (headless). It ends on a signal: "
            "press Ctrl-C in its terminal, or send it SIGTERM.\n");
        if (!notifications::session_bus_address())
            std::fprintf(stderr, "Without a session bus, desktop notifications are off.\n");
        std::fflush(stderr);
    }

    [[noreturn]] void fault(const std::string& message)
    {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
        // Past the exit handlers, but the guard's and the tray's files still go.
        std::quick_exit(kFaultExit);
    }

    // The phone service listens on the machine's private address; builds with the test hooks can
    // keep it on loopback with a port of their choice (0: any free one).
    mobile::Options mobile_options()
    {
        mobile::Options options;
#ifdef TOLLENBROOK_TEST_HOOKS
        // Only ever narrows the service to this machine.
        if (auto value = base::test_override(base::TestOverride::mobile_port)) {
            std::string_view text(*value);
            std::uint16_t port = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (error != std::errc() || end != text.data() + text.size())
                fault(std::string(base::variable_name(base::TestOverride::mobile_port))
                    + " is not a port number: " + std::string(text));
            options.loopback = true;
            options.port = port;
        }
#endif
        return options;
    }

    // The production start's check of the packs; on success the verified packs and version replace the
    // context's own.
    Result<void> verify_packs(shell::AppContext& context, const client_config::ClientConfig& config)
    {
        auto version = TRY(signing::parse_version(context.version));
        auto executable = TRY(ui_bundle::running_executable());
        auto verified = TRY(ui_bundle::verify_runtime(config.updater.publicKey, version, executable));
        context.assets = std::shared_ptr<const shell::AssetSource>(std::move(verified.bundle));
        adopt_ui_version(context, verified.version_text, verified.version);
        return {};
    }

}

int main(std::span<const std::string> arguments)
{
    StartMode mode = start_mode(arguments);
    if (mode == StartMode::inspection)
        return inspect_raid(arguments);
    bool self_test = mode == StartMode::self_test;

    // The application context, built on a thread with a large stack.
    std::optional<Result<shell::AppContext>> built;
    auto ran = run_on_large_stack([&] {
        auto config = client_config::load();
        built = shell::app_context(
            shell::compiled_assets(), { config.updater.endpoint, config.updater.publicKey });
        // An icon that does not load leaves the context without one; the start goes on.
        if (*built)
            (*built)->default_icon = default_window_icon();
    });
    if (!ran)
        fault(ran.error());
    if (!built || !*built) {
        std::fprintf(stderr, "generated application context failed during creation: %s\n",
            built ? built->error().c_str() : "no context");
        return kContextBuildFailed;
    }
    shell::AppContext context = std::move(**built);

    // The packs are checked before anything else starts, the display included.
    if (client_config::load().channel == "production") {
        if (auto verified = verify_packs(context, client_config::load()); !verified) {
            std::fprintf(
                stderr, "Application UI package could not be verified: %s\n", verified.error().c_str());
            std::fflush(stderr);
            // No shell exists yet: with a display the message is a dialog, else it goes to stderr.
            // Without the desktop module it goes to stderr too.
            std::shared_ptr<shell_headless::Backend> quiet;
            if (headless_requested() || !shell::display_named() || !desktop_module())
                quiet = std::make_shared<shell_headless::Backend>();
            auto& boxes = quiet ? quiet->message_boxes() : (*desktop_module())->message_boxes();
            boxes.show({ "Tollenbrook", std::string(kVerificationMessage), shell::MessageBox::Icon::error });
            // A failed check must not look like a clean end to whoever started the program.
            return kVerificationFailed;
        }
    }

    // The back end: the desktop one when a display opens, else headless.
    std::shared_ptr<shell::DesktopBackend> desktop = desktop_backend();
    std::shared_ptr<shell_headless::Backend> headless
        = desktop ? nullptr : std::make_shared<shell_headless::Backend>();
    std::shared_ptr<shell::Backend> backend = desktop;
    if (!desktop)
        backend = headless;

    if (self_test) {
        for (auto& window : context.windows)
            window.visible = false;
    }

    shell::Builder builder(std::move(context), backend);
    if (!self_test)
        builder.single_instance(std::vector<std::string>(arguments.begin(), arguments.end()),
            on_second_instance, headless != nullptr);
    // ReadyState, PendingUpdate and MobileService: registered here by the command layer, the updater
    // and the phone companion. The updater, dialog and notification facilities are the back end's.
    builder.manage(std::make_shared<commands::ReadyState>());
    builder.manage(std::make_shared<updates::PendingUpdate>());
    builder.manage(std::make_shared<mobile::MobileService>(mobile_options()));
    builder.on_global_shortcut(commands::on_stop_shortcut);
#ifdef TOLLENBROOK_TEST_HOOKS
    bool console = console_requested();
    if (console && headless)
        listen_to_every_event(*headless);
    if (console)
        builder.manage(std::make_shared<runtime::WatchProgress>());
#else
    constexpr bool console = false;
#endif
    builder.setup([self_test, console, headless, desktop](const shell::AppHandle& app) -> Result<void> {
        auto done = setup(app, self_test);
#ifdef TOLLENBROOK_TEST_HOOKS
        if (done && console) {
            if (desktop)
                start_desktop_console(desktop, app, { tray_menu_event, tray_icon_event });
            else
                start_headless_console(headless, app);
        }
#else
        (void)console;
        (void)headless;
        (void)desktop;
#endif
        return done;
    });
    builder.on_window_event(window_event);
#ifdef TOLLENBROOK_TEST_HOOKS
    // The console also notes which commands the pages called.
    if (console)
        builder.invoke_handler(
            [](shell::Invoke& call) { return record_command(call) || commands::invoke_handler(call); });
    else
        builder.invoke_handler(commands::invoke_handler);
#else
    builder.invoke_handler(commands::invoke_handler);
#endif
    auto app = builder.build();
    if (!app && app.error().starts_with(kNoGuard)) {
        // Two instances on one home would overwrite each other's files: this one does not start.
        bool unreachable = app.error().find(" but does not ") != std::string::npos;
        std::fprintf(stderr, "%s\n",
            unreachable
                ? "Tollenbrook is already running but does not answer (stopped, as by Ctrl-Z in its "
                  "terminal, or stuck), so this start ends without starting a second one. Let it go on "
                  "(fg) or end it, then start Tollenbrook again."
                : "Tollenbrook cannot make sure that it runs only once, so it does not start.");
        std::fprintf(stderr, "(%s)\n", app.error().c_str());
        std::fflush(stderr);
        return kGuardUnavailable;
    }
    if (!app)
        fault("Tollenbrook başlatılamadı: " + app.error());
    if (app->signalled_other_instance()) {
        std::fprintf(stderr, "%s\n",
            app->other_instance_windowless()
                ? "Tollenbrook is already running, without windows (headless): it ends on a signal, "
                  "Ctrl-C in its terminal or SIGTERM."
                : "Tollenbrook is already running: its main window was brought to the front.");
        std::fflush(stderr);
    } else if (headless && !self_test) {
        tell_headless_start();
    }

    auto ended = app->run(run_event);
    if (!ended)
        fault(ended.error());
    // The workers are not joined: a write one of them has begun ends first, so that its sibling
    // is not left behind.
    base::finish_writes(std::chrono::seconds(2));
    return *ended;
}

}

int tollenbrook_main(int argc, char** argv)
{
    // Whatever escapes the start or the loop ends the program as a fault with its message, never
    // silently through std::terminate.
    try {
        std::vector<std::string> arguments(argv, argv + argc);
        int status = main::main(arguments);
        // The raid readers are never joined: a reading still inside the OCR runtime must not meet
        // its teardown at exit.
        gpu_ocr::close_runtime(std::chrono::seconds(5));
        return status;
    } catch (const std::exception& failure) {
        main::fault(std::string("Tollenbrook failed: ") + failure.what());
    } catch (...) {
        main::fault("Tollenbrook failed: an unknown error");
    }
}
