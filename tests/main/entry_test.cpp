#include "main/entry.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <thread>
#include <vector>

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

TEST(Inspection, TheNumberOfReadsIsOneToTwenty)
{
    const std::pair<std::string_view, std::size_t> cases[] = { { "", 1 }, { "0", 1 }, { "-3", 1 },
        { "abc", 1 }, { "18446744073709551616", 1 }, { "+5", 5 }, { "5", 5 }, { "20", 20 }, { "25", 20 },
        { "++5", 1 }, { " 5", 1 }, { "18446744073709551615", 20 } };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(main::inspection_count(text), expected) << "'" << text << "'";
}

}
