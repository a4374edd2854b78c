#include <future>
#include <latch>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "shell/async_runtime.h"

#include <gtest/gtest.h>

namespace {

using boost::asio::awaitable;

TEST(AsyncRuntime, ATaskAwaitsBlockingWorkOnAnotherThread)
{
    shell::AsyncRuntime runtime;
    std::promise<std::pair<std::thread::id, std::thread::id>> threads;
    std::promise<int> result;
    auto task = runtime.spawn([&](shell::CancelToken) -> awaitable<void> {
        auto worker = std::this_thread::get_id();
        int value = co_await runtime.blocking([&] {
            threads.set_value({ worker, std::this_thread::get_id() });
            return 42;
        });
        result.set_value(value);
    });
    EXPECT_EQ(result.get_future().get(), 42);
    auto [worker, blocking] = threads.get_future().get();
    EXPECT_NE(worker, blocking);
    task.wait();
    EXPECT_TRUE(task.finished());
}

TEST(AsyncRuntime, EveryBlockingCallGetsAThreadOfItsOwn)
{
    shell::AsyncRuntime runtime(2, 64);
    constexpr int kCalls = 12;
    // Each call waits for all the others: only one thread per call lets them finish.
    std::latch all_running(kCalls);
    std::vector<shell::TaskHandle> tasks;
    for (int i = 0; i < kCalls; ++i)
        tasks.push_back(runtime.spawn_blocking([&](shell::CancelToken) { all_running.arrive_and_wait(); }));
    for (auto& task : tasks)
        task.wait();
    EXPECT_GE(runtime.blocking_threads(), unsigned { kCalls });
}

TEST(AsyncRuntime, CancelWakesASleepingTask)
{
    shell::AsyncRuntime runtime;
    std::promise<bool> slept_fully;
    std::promise<void> sleeping;
    auto task = runtime.spawn([&](shell::CancelToken token) -> awaitable<void> {
        sleeping.set_value();
        slept_fully.set_value(co_await runtime.sleep(std::chrono::hours(1), token));
    });
    sleeping.get_future().wait();
    task.cancel();
    EXPECT_FALSE(slept_fully.get_future().get());
    task.wait();
    EXPECT_TRUE(task.token().cancelled());
}

TEST(AsyncRuntime, ASleepEndsAfterItsTime)
{
    shell::AsyncRuntime runtime;
    std::promise<bool> slept_fully;
    runtime.spawn([&](shell::CancelToken token) -> awaitable<void> {
        slept_fully.set_value(co_await runtime.sleep(std::chrono::milliseconds(1), token));
    });
    EXPECT_TRUE(slept_fully.get_future().get());
}

TEST(AsyncRuntime, CancelledBlockingWorkSeesItsToken)
{
    shell::AsyncRuntime runtime;
    std::promise<void> started;
    auto task = runtime.spawn_blocking([&](shell::CancelToken token) {
        started.set_value();
        std::promise<void> cancelled;
        token.on_cancel([&] { cancelled.set_value(); });
        cancelled.get_future().wait();
    });
    started.get_future().wait();
    task.cancel();
    task.wait();
    EXPECT_TRUE(task.finished());
}

TEST(AsyncRuntime, AnEscapedExceptionEndsOnlyItsTask)
{
    shell::AsyncRuntime runtime(1);
    auto failing = runtime.spawn([](shell::CancelToken) -> awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    });
    failing.wait();
    std::promise<int> later;
    runtime.spawn([&](shell::CancelToken) -> awaitable<void> {
        later.set_value(co_await runtime.blocking([] { return 7; }));
    });
    EXPECT_EQ(later.get_future().get(), 7);
}

}
