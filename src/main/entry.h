#pragma once

// The program entry: the start-up mode chosen from the command line, and the thread with a large
// stack on which the application context is built.

#include "base/result.h"
#include "shell/context.h"
#include "signing/semver.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace main {

enum class StartMode {
    // "--inspect-raid" right after the program path: read one screenshot offline, no window.
    inspection,
    // "--smoke-test" anywhere, the program path included.
    self_test,
    // Everything else, "--toast-activated" included.
    normal,
};

// Both options are compared exactly, byte for byte.
StartMode start_mode(std::span<const std::string> arguments);

// The exit status of a start whose application context could not be built.
inline constexpr int kContextBuildFailed = 101;

// The exit status of a production start whose UI packs failed their check.
inline constexpr int kVerificationFailed = 2;

// The exit status of a start that found no single-instance guard to take or to hand over to.
inline constexpr int kGuardUnavailable = 1;

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs `work` on a thread of its own whose stack is 8 MiB and waits for it to end. Fails with
// "unable to create thread with 8MiB stack: " and the system's reason when no such thread starts.
// An exception that `work` throws is thrown again on the calling thread.
Result<void> run_on_large_stack(std::function<void()> work);

// After a production start's check of the packs: the signed UI version becomes the application's
// version and its package version.
void adopt_ui_version(shell::AppContext& context, const std::string& text, const signing::Version& version);

// The program: the command line with the program path first; the result is the exit status.
int main(std::span<const std::string> arguments);

// The offline inspection: reads the raid screens of one screenshot 1 to 20 times with one reader
// state and writes the JSON report of the last read with every read's timing. Every failure
// (missing paths, an unknown map, an unreadable image, a report that cannot be written) ends with
// a message on standard error, a non-zero status and no report.
int inspect_raid(std::span<const std::string> arguments);

// The number of reads of the inspection from its command-line text: 1 to 20.
std::size_t inspection_count(std::string_view text);

}
