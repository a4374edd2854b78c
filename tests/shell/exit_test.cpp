#include "fixture.h"

#include <atomic>
#include <chrono>
#include <future>

namespace {

using shell_test::RunningApp;

TEST(Exit, OneExitEventWithTheFirstCode)
{
    RunningApp running;
    std::vector<std::thread> threads;
    for (int code = 3; code < 13; ++code)
        threads.emplace_back([&running, code, first = code == 3] {
            if (!first)
                std::this_thread::yield();
            (void)running.app().exit(code);
        });
    for (auto& thread : threads)
        thread.join();
    auto result = running.stop();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(running.exit_events(), 1);
    EXPECT_EQ(running.exit_code_seen(), *result);
    EXPECT_GE(*result, 3);
    EXPECT_LT(*result, 13);
    EXPECT_FALSE(running.app().exit(0).has_value());
}

TEST(Exit, ExitFromTheMainThreadEndsTheLoopWithItsCode)
{
    RunningApp running;
    running.app().run_on_main_thread([&] { running.app().exit(7).value(); }).value();
    running.join();
    EXPECT_EQ(running.stop(), 7);
    EXPECT_EQ(running.exit_events(), 1);
    EXPECT_EQ(running.exit_code_seen(), 7);
}

TEST(Exit, ASetupFailureEndsTheRunWithItsTextAndNoExitEvent)
{
    auto backend = std::make_shared<shell_headless::Backend>();
    shell::Builder builder(shell_test::test_context(), backend);
    builder.setup(
        [](const shell::AppHandle&) -> Result<void> { return base::error_message("market unavailable"); });
    auto app = builder.build();
    ASSERT_TRUE(app.has_value());
    int exit_events = 0;
    auto result = app->run([&](const shell::AppHandle&, const shell::RunEvent&) { ++exit_events; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "market unavailable");
    EXPECT_EQ(exit_events, 0);
}

TEST(Exit, DestroyingMainCanEndTheProgram)
{
    // The program's own rule, built on the shell's pieces: "main" destroyed → exit 0.
    RunningApp running([](shell::Builder& builder) {
        builder.on_window_event([](const shell::Window& window, shell::WindowEvent& event) {
            if (window.label() == "main" && std::holds_alternative<shell::Destroyed>(event))
                (void)window.app_handle().exit(0);
        });
    });
    auto main = running.app().create_window(*running.app().context().window_config("main"));
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(running.app().create_window(*running.app().context().window_config("overlay")).has_value());
    main->destroy().value();
    running.join();
    EXPECT_EQ(running.stop(), 0);
    EXPECT_EQ(running.exit_events(), 1);
}

TEST(Exit, TheShellsEndWaitsForBlockingWorkThatStillHoldsIt)
{
    // A blocking call that holds the shell past its owner: its thread must have ended by the time
    // the owner has, or it would run on past the program's exit.
    std::atomic<bool> finished = false;
    std::promise<void> started;
    {
        RunningApp running;
        auto app = running.app();
        app.async_runtime().spawn_blocking([app, &finished, &started](shell::CancelToken) {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            finished = true;
        });
        started.get_future().wait();
    }
    EXPECT_TRUE(finished);
}

}
