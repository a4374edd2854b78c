#include <atomic>
#include <mutex>

#include "fixture.h"

namespace {

using shell_test::RunningApp;

TEST(MainThread, CallsFromTenThreadsArriveOnTheMainThreadInOrder)
{
    RunningApp running;
    std::thread::id main_id;
    running.app().run_on_main_thread([&] { main_id = std::this_thread::get_id(); }).value();
    running.drain();

    constexpr int kThreads = 10;
    constexpr int kCalls = 200;
    std::mutex mutex;
    std::vector<std::pair<int, int>> arrivals;
    std::atomic<int> off_main { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i)
                ASSERT_TRUE(running.app()
                                .run_on_main_thread([&, t, i] {
                                    if (std::this_thread::get_id() != main_id)
                                        ++off_main;
                                    std::lock_guard lock(mutex);
                                    arrivals.emplace_back(t, i);
                                })
                                .has_value());
        });
    for (auto& thread : threads)
        thread.join();
    running.drain();

    EXPECT_EQ(off_main.load(), 0);
    ASSERT_EQ(arrivals.size(), std::size_t { kThreads * kCalls });
    std::vector<int> next(kThreads, 0);
    for (auto [t, i] : arrivals)
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
}

TEST(MainThread, OnTheMainThreadWorkRunsAtOnce)
{
    RunningApp running;
    std::promise<std::vector<int>> order;
    running.app()
        .run_on_main_thread([&] {
            std::vector<int> steps { 1 };
            running.app().run_on_main_thread([&] { steps.push_back(2); }).value();
            steps.push_back(3);
            order.set_value(steps);
        })
        .value();
    EXPECT_EQ(order.get_future().get(), (std::vector<int> { 1, 2, 3 }));
}

TEST(MainThread, QueriesWaitForTheMainThreadsAnswer)
{
    RunningApp running;
    auto window = running.app().create_window(*running.app().context().window_config("scanner"));
    ASSERT_TRUE(window.has_value());
    // Posted requests are carried out before a later query from the same thread.
    window->show().value();
    window->set_position({ 120, 80 }).value();
    EXPECT_EQ(window->is_visible(), true);
    EXPECT_EQ(window->outer_position(), (shell::PhysicalPosition { 120, 80 }));
    auto monitors = running.app().available_monitors();
    ASSERT_TRUE(monitors.has_value());
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ(window->scale_factor(), 1.0);
}

TEST(MainThread, WorkAfterTheLoopEndedIsRefused)
{
    RunningApp running;
    auto window = running.app().create_window(*running.app().context().window_config("overlay")).value();
    running.stop();
    EXPECT_EQ(running.app().run_on_main_thread([] {}).error(), "the event loop is not running");
    EXPECT_EQ(window.is_visible().error(), "the event loop is not running");
}

TEST(MainThread, AQueryWaitingWhenTheLoopEndsGetsAnError)
{
    RunningApp running;
    auto window = running.app().create_window(*running.app().context().window_config("overlay")).value();
    std::promise<void> blocked;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    running.app()
        .run_on_main_thread([&] {
            blocked.set_value();
            release_future.wait();
            running.app().exit(0).value();
        })
        .value();
    blocked.get_future().wait();
    std::thread asker([&] {
        // Queued behind the exit: dropped unrun.
        auto visible = window.is_visible();
        EXPECT_FALSE(visible.has_value());
    });
    // Give the asker time to queue; either way it must not hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    asker.join();
    running.join();
}

}
