#include "main/entry.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using main::StartMode;

TEST(StartMode, OptionsCountOnlyWhereAndAsWritten)
{
    struct Case {
        const char* why;
        std::vector<std::string> arguments;
        StartMode expected;
    };
    const Case cases[] = {
        { "no arguments", { "tollenbrook" }, StartMode::normal },
        { "inspection right after the program", { "tollenbrook", "--inspect-raid" }, StartMode::inspection },
        { "inspection wins over a later self-test", { "tollenbrook", "--inspect-raid", "a", "--smoke-test" },
            StartMode::inspection },
        { "inspection later is no inspection", { "tollenbrook", "x", "--inspect-raid" }, StartMode::normal },
        { "inspection later, self-test present", { "tollenbrook", "--smoke-test", "--inspect-raid" },
            StartMode::self_test },
        { "self-test anywhere", { "tollenbrook", "a", "b", "--smoke-test" }, StartMode::self_test },
        { "the program path is scanned too", { "--smoke-test" }, StartMode::self_test },
        { "letter case counts", { "tollenbrook", "--Smoke-Test" }, StartMode::normal },
        { "nothing around the option", { "tollenbrook", "--smoke-test=1", " --inspect-raid" },
            StartMode::normal },
        { "a notification click starts normally", { "tollenbrook", "--toast-activated" }, StartMode::normal },
    };
    for (const auto& row : cases)
        EXPECT_EQ(main::start_mode(row.arguments), row.expected) << row.why;
}

TEST(LargeStack, WorkRunsOnAnotherThreadWithAtLeastEightMebibytes)
{
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id worker;
    std::size_t stack = 0;
    ASSERT_TRUE(main::run_on_large_stack([&] {
        worker = std::this_thread::get_id();
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }).has_value());
    EXPECT_NE(worker, caller);
    EXPECT_GE(stack, main::kContextStackSize);
}

struct Run {
    int status = -1;
    std::string error_output;
};

Run run_program(std::vector<std::string> arguments, const test_support::TempFolder& temp)
{
    arguments.insert(arguments.begin(), TB_PROGRAM);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto error_file = temp / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Run run;
    if (posix_spawn(&pid, TB_PROGRAM, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.error_output = test_support::read_file(error_file).value_or("");
    return run;
}

TEST(UiVersion, TheSignedVersionReplacesTheApplicationAndPackageVersions)
{
    auto context
        = shell::app_context(shell::compiled_assets(), { "https://updates.invalid/latest.json", "key" });
    ASSERT_TRUE(context.has_value());
    auto version = signing::parse_version("0.11.2-rc.1").value();
    main::adopt_ui_version(*context, "0.11.2-rc.1", version);
    EXPECT_EQ(context->version, "0.11.2-rc.1");
    EXPECT_EQ(context->package.version, "0.11.2-rc.1");
    EXPECT_EQ(context->package.major, 0u);
    EXPECT_EQ(context->package.minor, 11u);
    EXPECT_EQ(context->package.patch, 2u);
}

// An exception in the work is thrown again on the caller's thread, never ending the program there.
TEST(LargeStack, AnExceptionInTheWorkReachesTheCaller)
{
    EXPECT_THROW(
        (void)main::run_on_large_stack([] { throw std::runtime_error("broken"); }), std::runtime_error);
}

TEST(Inspection, WithoutImageAndReportEndsAtOnceWritingNothing)
{
    test_support::TempFolder temp;
    for (std::vector<std::string> arguments : { std::vector<std::string> { "--inspect-raid" },
             std::vector<std::string> { "--inspect-raid", (temp / "shot.png").string() } }) {
        auto run = run_program(arguments, temp);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.error_output, "");
    }
}

TEST(Inspection, WithoutARaidReaderFailsClearlyAndWritesNoReport)
{
    test_support::TempFolder temp;
    test_support::write_file(temp / "shot.png", "not read");
    auto run = run_program(
        { "--inspect-raid", (temp / "shot.png").string(), (temp / "report.json").string() }, temp);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.error_output.find("no raid reader"), std::string::npos) << run.error_output;
    EXPECT_FALSE(std::filesystem::exists(temp / "report.json"));
}

}
