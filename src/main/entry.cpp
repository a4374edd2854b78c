#include "main/entry.h"

#include "assets/assets.h"
#include "base/error.h"
#include "client_config/client_config.h"
#include "main/handlers.h"
#include "main/headless_console.h"
#include "main/setup.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "signing/semver.h"
#include "ui_bundle/ui_bundle.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace main {

StartMode start_mode(std::span<const std::string> arguments)
{
    if (arguments.size() >= 2 && arguments[1] == "--inspect-raid")
        return StartMode::inspection;
    if (std::ranges::find(arguments, std::string("--smoke-test")) != arguments.end())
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
    if (failed == 0) {
        failed = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                (*static_cast<std::function<void()>*>(argument))();
                return nullptr;
            },
            &work);
    }
    pthread_attr_destroy(&attributes);
    if (failed != 0)
        return base::error_message(
            std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
    pthread_join(thread, nullptr);
    return {};
}

int inspect_raid(std::span<const std::string> arguments)
{
    // program, "--inspect-raid", image, report
    if (arguments.size() < 4)
        return 0;
    std::fputs("Offline raid inspection is not available: this build has no raid reader.\n", stderr);
    return 1;
}

}

namespace main {

namespace {

    // The verified packs as the shell's asset source.
    class BundleAssets final : public shell::AssetSource {
    public:
        explicit BundleAssets(std::shared_ptr<ui_bundle::UiBundle> bundle)
            : m_bundle(std::move(bundle))
        {
        }
        std::optional<shell::Asset> get(std::string_view path) const override
        {
            auto found = assets::resolve(*m_bundle, path);
            if (!found)
                return std::nullopt;
            return shell::Asset { std::vector<std::uint8_t>(found->bytes.begin(), found->bytes.end()),
                std::move(found->media_type) };
        }

    private:
        std::shared_ptr<ui_bundle::UiBundle> m_bundle;
    };

    constexpr std::string_view kVerificationMessage
        = "Application files could not be verified. Please reinstall the latest Tollenbrook version.";

    [[noreturn]] void fault(const std::string& message)
    {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
        std::_Exit(kFaultExit);
    }

    // The production start's check of the packs; on success the verified packs and version replace the
    // context's own.
    Result<void> verify_packs(shell::AppContext& context, const client_config::ClientConfig& config)
    {
        auto version = signing::parse_version(context.version);
        if (!version)
            return std::unexpected(version.error());
        auto executable = ui_bundle::running_executable();
        if (!executable)
            return std::unexpected(executable.error());
        auto verified = ui_bundle::verify_runtime(config.updater.publicKey, *version, *executable);
        if (!verified)
            return std::unexpected(verified.error());
        context.assets = std::make_shared<BundleAssets>(
            std::shared_ptr<ui_bundle::UiBundle>(std::move(verified->bundle)));
        context.version = verified->version_text;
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
    });
    if (!ran)
        fault(ran.error());
    if (!built || !*built) {
        std::fprintf(stderr, "generated application context failed during creation: %s\n",
            built ? built->error().c_str() : "no context");
        return kContextBuildFailed;
    }
    shell::AppContext context = std::move(**built);

    // The back end: headless until the desktop one exists.
    auto backend = std::make_shared<shell::headless::Backend>();

    if (client_config::load().channel == "production") {
        if (auto verified = verify_packs(context, client_config::load()); !verified) {
            std::fprintf(
                stderr, "Application UI package could not be verified: %s\n", verified.error().c_str());
            std::fflush(stderr);
            backend->message_boxes().show(
                { "Tollenbrook", std::string(kVerificationMessage), shell::MessageBox::Icon::error });
            // A failed check must not look like a clean end to whoever started the program.
            return kVerificationFailed;
        }
    }

    if (self_test) {
        for (auto& window : context.windows)
            window.visible = false;
    }

    shell::Builder builder(std::move(context), backend);
    if (!self_test)
        builder.single_instance(
            std::vector<std::string>(arguments.begin(), arguments.end()), on_second_instance);
    // ReadyState, PendingUpdate and MobileService: registered here by the command layer, the updater
    // and the phone companion. The updater, dialog and notification facilities are the back end's.
    // The global-shortcut handler main::on_stop_shortcut comes with the command layer.
    bool console = console_requested();
    builder.setup([self_test, console, backend](const shell::AppHandle& app) -> Result<void> {
        auto done = setup(app, self_test);
        if (done && console)
            start_headless_console(backend);
        return done;
    });
    builder.on_window_event(window_event);
    // The command dispatcher main::invoke_handler comes with the command layer; until then the shell
    // answers every command "Command <name> not found".
    auto app = builder.build();
    if (!app)
        fault("Tollenbrook başlatılamadı: " + app.error());

    auto ended = app->run(run_event);
    if (!ended)
        fault(ended.error());
    return *ended;
}

}

int tollenbrook_main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    return main::main(arguments);
}
