#include "window_lifecycle/window_lifecycle.h"

#include "shell/fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

using shell_test::RunningApp;
using shell_test::TempHome;

struct WindowLifecycle : ::testing::Test {
    TempHome home;
    RunningApp running;

    std::optional<shell_headless::WindowState> state(const char* label)
    {
        running.drain();
        return running.backend().window_state(label);
    }

    static void expect_hardened(const shell_headless::WindowState& window)
    {
        EXPECT_TRUE(window.ignore_cursor_events);
        EXPECT_FALSE(window.focusable);
        EXPECT_TRUE(window.always_on_top);
        EXPECT_EQ(window.background_color, (shell::Color { 0, 0, 0, 0 }));
        EXPECT_EQ(window.webview_background_color, (shell::Color { 0, 0, 0, 0 }));
    }
};

TEST_F(WindowLifecycle, ManyThreadsAskingForOneOverlayCreateItOnceHardened)
{
    std::vector<std::thread> threads;
    std::vector<Result<shell::Window>> results(8, base::error_message("not run"));
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&, i] { results[i] = window_lifecycle::ensure(running.app(), "scanner-tags"); });
    for (auto& thread : threads)
        thread.join();
    std::set<std::uint64_t> native_ids;
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value()) << result.error();
        native_ids.insert(result->native_handle().value().value);
    }
    EXPECT_EQ(native_ids.size(), 1u) << "one window for every caller";
    auto window = state("scanner-tags");
    ASSERT_TRUE(window.has_value());
    expect_hardened(*window);
    EXPECT_FALSE(window->visible) << "ensure shows nothing";
}

TEST_F(WindowLifecycle, LabelsWithoutADefinitionAreRefused)
{
    for (const char* label : { "scanner-pin-3", "scanner-pin-", "Overlay", "settings" }) {
        auto result = window_lifecycle::ensure(running.app(), label);
        ASSERT_FALSE(result.has_value()) << label;
        EXPECT_EQ(result.error(), "Overlay configuration unavailable") << label;
    }
    EXPECT_TRUE(running.app().windows().empty());
}

TEST_F(WindowLifecycle, AnExistingWindowIsReturnedUnchangedAndOthersAreNotHardened)
{
    auto main = running.app().create_window(*running.app().context().window_config("main")).value();
    auto again = window_lifecycle::ensure(running.app(), "main");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->native_handle().value().value, main.native_handle().value().value);

    ASSERT_TRUE(window_lifecycle::ensure(running.app(), "tactical").has_value());
    auto tactical = state("tactical");
    EXPECT_FALSE(tactical->ignore_cursor_events);
    EXPECT_TRUE(tactical->focusable);
}

TEST_F(WindowLifecycle, TheMainThreadNeverWaitsForTheWindowLock)
{
    // A background holder of the lock waits for the main thread, as the runtime thread does while
    // it places the windows; the main thread's own ensure must still go through.
    std::promise<Result<shell::Window>> from_main;
    auto answered = from_main.get_future();
    std::thread holder([&] {
        std::lock_guard guard(window_lifecycle::window_lock());
        ASSERT_TRUE(running.app()
                        .run_on_main_thread(
                            [&] { from_main.set_value(window_lifecycle::ensure(running.app(), "overlay")); })
                        .has_value());
        answered.wait();
    });
    holder.join();
    auto result = answered.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    expect_hardened(*state("overlay"));
}

TEST_F(WindowLifecycle, InteractiveAndBackAndRecreatedAfterAClose)
{
    auto overlay = window_lifecycle::ensure(running.app(), "overlay").value();
    ASSERT_TRUE(window_lifecycle::make_interactive(overlay).has_value());
    auto editing = state("overlay");
    EXPECT_FALSE(editing->ignore_cursor_events);
    EXPECT_TRUE(editing->focusable);
    EXPECT_TRUE(editing->always_on_top);
    EXPECT_EQ(editing->background_color, (shell::Color { 0, 0, 0, 0 })) << "stays transparent";
    ASSERT_TRUE(window_lifecycle::harden_overlay(overlay).has_value());
    expect_hardened(*state("overlay"));

    // Closed by the user: the next use makes and hardens it again.
    running.backend().user_close("overlay");
    running.drain();
    ASSERT_FALSE(running.app().get_window("overlay").has_value());
    auto remade = window_lifecycle::ensure(running.app(), "overlay");
    ASSERT_TRUE(remade.has_value());
    expect_hardened(*state("overlay"));

    // A window destroyed meanwhile answers the shell's error and changes nothing.
    ASSERT_TRUE(remade->destroy().has_value());
    running.drain();
    auto gone = window_lifecycle::harden_overlay(*remade);
    ASSERT_FALSE(gone.has_value());
    EXPECT_FALSE(gone.error().empty());
}

// An overlay whose hardening fails is not left over the game: it is gone, and the next use makes
// it again, hardened.
TEST_F(WindowLifecycle, AFailedHardeningDestroysTheOverlayAndTheNextUseTriesAgain)
{
    running.backend().refuse_changes("the window manager refused the style");
    auto refused = window_lifecycle::ensure(running.app(), "overlay");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the window manager refused the style");
    EXPECT_FALSE(state("overlay").has_value());

    running.backend().refuse_changes(std::nullopt);
    auto made = window_lifecycle::ensure(running.app(), "overlay");
    ASSERT_TRUE(made.has_value()) << made.error();
    auto window = state("overlay");
    ASSERT_TRUE(window.has_value());
    expect_hardened(*window);
}

}
