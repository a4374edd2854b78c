#pragma once

// Front-end readiness and the self-test report. Each page reports with frontend_ready that it is
// ready, and may leave a line in a log with frontend_diagnostic; in normal use both only answer
// null, and the main page's report starts the loot analysis's preparation, which waited for the
// window's start. In the self-test mode ("--smoke-test" among the process arguments) they drive
// the self-test: once "main", "overlay" and "tactical" have reported, frontend_ready runs the back
// end's round trips (capture pause, raid reader, group session), reads the overlay's and the
// tactical map's window styles, writes the report to HARROWMERE_SMOKE_REPORT and ends the program
// with status 0. A failure is the answer to the page that made the call; the program keeps
// running, and the next call runs the round trips again.

#include "base/guarded.h"
#include "base/result.h"
#include "engine/engine.h"
#include "model/settings.h"
#include "shell/app.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace commands {

// The labels of the windows whose pages reported ready in the self-test mode. Only grows.
struct ReadyState {
    base::Guarded<std::set<std::string>> labels;
    // Set, under the labels' lock, once the report is written and the end requested: a page that
    // reports while the program is ending starts no round trip of its own (its reader would still
    // be loading when the process ends).
    bool ended = false;
};

inline constexpr std::string_view kSmokeReportVariable = "HARROWMERE_SMOKE_REPORT";
inline constexpr std::string_view kOcrSmokeVariable = "HARROWMERE_OCR_SMOKE_PATH";

// What a self-test run reaches beyond the command: the process's arguments and environment, the
// round trips, the native window styles and the program's exit. `self_test_run` gives the
// program's own.
struct SelfTestRun {
    // Whether an argument of the process is exactly "--smoke-test"; asked on every call.
    std::function<bool()> self_test;
    // The variable's bytes as they are, nothing when it is not set.
    std::function<std::optional<std::string>(std::string_view name)> environment;
    std::function<Result<void>()> capture_pause;
    std::function<Result<void>(const std::string& image_path)> raid_reader;
    std::function<Result<void>(const std::string& server)> group;
    // The extended style bits (platform::kEx...) of a window's native handle.
    std::function<std::uint32_t(const shell::NativeHandle& handle)> extended_style;
    // Ends the program with the status.
    std::function<void(int status)> exit;
};

SelfTestRun self_test_run(const shell::AppHandle& app, const engine::Shared& engine);

// Whether `arguments` (the program path first) hold "--smoke-test".
bool holds_self_test_flag(std::span<const std::string> arguments);
// The arguments of this process, from the system; empty when they cannot be read.
std::vector<std::string> process_arguments();

// The error text for a variable whose value is not valid UTF-8: the value in quotes, each byte
// outside valid UTF-8 as \xHH and quotes, backslashes and control characters escaped.
std::string not_unicode_text(std::string_view value);

Result<void> frontend_ready(const SelfTestRun& run, const shell::Window& caller, ReadyState& ready,
    const engine::Shared& engine, bool transparent_root, const model::Settings& settings);
void frontend_diagnostic(const SelfTestRun& run, const shell::Window& caller, std::string_view message);

// The command bodies, on the program's own run.
Result<void> frontend_ready_command(const shell::Window& caller, const std::shared_ptr<ReadyState>& ready,
    const engine::Shared& engine, bool transparent_root, const model::Settings& settings);
Result<void> frontend_diagnostic_command(const shell::Window& caller, const std::string& message);

}
