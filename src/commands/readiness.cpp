#include "commands/readiness.h"

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "client_config/client_config.h"
#include "commands/app_commands.h"
#include "groups/groups.h"
#include "groups/smoke_test.h"
#include "groups/start.h"
#include "loot/watcher.h"
#include "platform/desktop.h"
#include "raid_reader/self_test.h"
#include "runtime/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace commands {

namespace {

    using Value = base::json::Value;

    constexpr std::string_view kLockFailed = "Smoke state lock failed";
    // The kernel's own bound on a command line is far below this.
    constexpr std::size_t kArgumentsLimit = 8 * 1024 * 1024;

    Result<void> fail(std::string_view text) { return std::unexpected(std::string(text)); }

    // A variable the self-test reads as text: one that is not valid UTF-8 counts as not set.
    std::optional<std::string> text_variable(const SelfTestRun& run, std::string_view name)
    {
        auto value = run.environment(name);
        if (!value || !base::check_utf8(*value))
            return std::nullopt;
        return value;
    }

    Result<bool> same_settings(const model::Settings& page, const model::Settings& held)
    {
        auto written = TRY(model::Settings::to_value(page));
        auto own = TRY(model::Settings::to_value(held));
        return written == own;
    }

    Result<std::uint32_t> window_style(
        const SelfTestRun& run, const shell::AppHandle& app, std::string_view label, std::string_view missing)
    {
        auto window = app.get_window(label);
        if (!window)
            return std::unexpected(std::string(missing));
        auto handle = TRY(window->native_handle());
        return run.extended_style(handle);
    }

    // Steps that follow once every window the report needs is ready: the round trips, the windows'
    // styles and the report. Nothing is written unless every step before succeeded.
    Result<void> run_self_test(
        const SelfTestRun& run, const shell::Window& caller, const engine::Shared& engine)
    {
        const shell::AppHandle app = caller.app_handle();
        Value report = Value::object();
        report["mainReady"] = true;
        report["overlayReady"] = true;
        report["tacticalReady"] = true;
        report["settingsRestored"] = true;
        report["transparentRoot"] = true;
        report["version"] = app.version();
        report["captureRunning"] = false;

        if (auto paused = run.capture_pause(); !paused)
            return paused;
        report["capturePauseRoundtrip"] = true;
        report["updaterEnabled"] = client_config::load().updater.enabled;

        if (auto path = text_variable(run, kOcrSmokeVariable)) {
            if (auto read = run.raid_reader(*path); !read)
                return read;
            report["raidReaderRoundtrip"] = true;
        }
        if (auto server = text_variable(run, groups::kGroupSmokeVariable)) {
            if (auto grouped = run.group(*server); !grouped)
                return grouped;
            report["groupRoundtrip"] = true;
        }

        {
            auto locked = engine->lock();
            if (!locked)
                return fail(kLockFailed);
            report["gameDetected"] = (*locked)->game_detected;
            report["gameFocused"] = (*locked)->game_focused;
        }

        auto overlay = TRY(window_style(run, app, "overlay", "Overlay missing"));
        report["clickThrough"] = (overlay & platform::kExTransparent) != 0;
        report["noActivate"] = (overlay & platform::kExNoActivate) != 0;
        report["toolWindow"] = (overlay & platform::kExToolWindow) != 0;
        report["layered"] = (overlay & platform::kExLayered) != 0;
        auto tactical = TRY(window_style(run, app, "tactical", "Tactical map missing"));
        report["tacticalInteractive"]
            = (tactical & (platform::kExNoActivate | platform::kExTransparent)) == 0;

        auto target = run.environment(kSmokeReportVariable);
        if (!target)
            return fail("environment variable not found");
        if (!base::check_utf8(*target))
            return fail("environment variable was not valid unicode: " + not_unicode_text(*target));
        std::string text;
        try {
            text = report.dump(2);
        } catch (const std::exception& failure) {
            return fail(failure.what());
        }
        if (auto written = base::replace_report(*target, text); !written)
            return written;
        run.exit(0);
        return {};
    }

}

bool holds_self_test_flag(std::span<const std::string> arguments)
{
    return std::ranges::find(arguments, std::string_view("--smoke-test")) != arguments.end();
}

std::vector<std::string> process_arguments()
{
    std::vector<std::string> arguments;
    auto line = base::read_file("/proc/self/cmdline", kArgumentsLimit);
    if (!line)
        return arguments;
    // Each argument ends with a zero byte.
    std::string_view rest = *line;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        arguments.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return arguments;
}

std::string not_unicode_text(std::string_view value)
{
    std::string text = "\"";
    for (std::size_t at = 0; at < value.size();) {
        auto character = base::decode_utf8_at(value, at);
        if (!character.valid) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(value[at]));
            text += escaped;
        } else if (character.code == '"' || character.code == '\\') {
            text += '\\';
            text += static_cast<char>(character.code);
        } else if (character.code == '\n') {
            text += "\\n";
        } else if (character.code == '\r') {
            text += "\\r";
        } else if (character.code == '\t') {
            text += "\\t";
        } else if (character.code < 0x20 || character.code == 0x7F) {
            char escaped[12];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(character.code));
            text += escaped;
        } else {
            text.append(value.substr(at, character.length));
        }
        at += character.length;
    }
    return text + "\"";
}

namespace {

    // What both commands read of the process itself.
    SelfTestRun process_run()
    {
        SelfTestRun run;
        run.self_test = [] { return holds_self_test_flag(process_arguments()); };
        run.environment = [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            if (!value)
                return std::nullopt;
            return std::string(value);
        };
        return run;
    }

}

SelfTestRun self_test_run(const shell::AppHandle& app, const engine::Shared& engine)
{
    SelfTestRun run = process_run();
    run.capture_pause = [engine] { return runtime::capture_pause_check(engine); };
    run.raid_reader = [app, engine](const std::string& path) {
        return raid_reader::self_test(app, engine, std::make_shared<AppEvents>(app), path);
    };
    run.group = [app, engine](const std::string& server) -> Result<void> {
        auto groups = app.state<groups::Groups>();
        if (!groups)
            return std::unexpected(std::move(groups.error()));
        return groups::smoke_test(**groups, engine, server);
    };
    run.extended_style = [](const shell::NativeHandle& handle) -> std::uint32_t {
        if (handle.kind != shell::NativeHandle::Kind::x11)
            return 0;
        return platform::system_desktop().extended_style(platform::WindowHandle { handle.value });
    };
    run.exit = [app](int status) { exit_program(app, status); };
    return run;
}

Result<void> frontend_ready(const SelfTestRun& run, const shell::Window& caller, ReadyState& ready,
    const engine::Shared& engine, bool transparent_root, const model::Settings& settings)
{
    if (!run.self_test())
        return {};
    if (caller.label() == "overlay" && !transparent_root)
        return fail("Minimap page root is opaque");
    {
        auto locked = engine->lock();
        if (!locked)
            return fail(kLockFailed);
        auto same = TRY(same_settings(settings, (*locked)->settings));
        if (!same)
            return fail("Window did not restore saved preferences");
    }
    // Held to the end: another window's call waits while this one runs the self-test.
    auto labels = ready.labels.lock();
    if (!labels)
        return fail(kLockFailed);
    (*labels)->insert(caller.label());
    if (ready.ended)
        return {};
    for (const char* needed : { "main", "overlay", "tactical" }) {
        if (!(*labels)->contains(needed))
            return {};
    }
    auto done = run_self_test(run, caller, engine);
    if (done)
        ready.ended = true;
    return done;
}

void frontend_diagnostic(const SelfTestRun& run, const shell::Window& caller, std::string_view message)
{
    if (!run.self_test())
        return;
    auto report = run.environment(kSmokeReportVariable);
    if (!report)
        return;
    std::string log = *report + ".log";
    base::UniqueFd file(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file)
        return;
    std::string line = caller.label() + ": " + std::string(message) + "\n";
    (void)base::write_all(file.get(), line);
}

Result<void> frontend_ready_command(const shell::Window& caller, const std::shared_ptr<ReadyState>& ready,
    const engine::Shared& engine, bool transparent_root, const model::Settings& settings)
{
    // The main window has started: the work that would have competed with its start begins now.
    if (caller.label() == "main") {
        if (auto loot = caller.app_handle().try_state<loot::Loot>())
            (void)loot::start_preparation(*loot);
    }
    return frontend_ready(
        self_test_run(caller.app_handle(), engine), caller, *ready, engine, transparent_root, settings);
}

Result<void> frontend_diagnostic_command(const shell::Window& caller, const std::string& message)
{
    frontend_diagnostic(process_run(), caller, message);
    return {};
}

}
