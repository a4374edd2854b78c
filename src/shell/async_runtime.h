#pragma once

// The asynchronous runtime: coroutine tasks on a small pool of worker threads (Boost.Asio), and
// a blocking pool that gives every blocking call a thread of its own (network, files, dialogs,
// image encoding), growing on demand up to a limit.
//
// Cancellation is cooperative: a task receives a `CancelToken`; `TaskHandle::cancel` marks it,
// wakes the task's `sleep`, and the task checks `cancelled()` between its steps.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace shell {

class CancelToken {
public:
    CancelToken();
    bool cancelled() const;
    // Runs `callback` once when the token is cancelled, at once when it already is. Callbacks run
    // on the cancelling thread.
    void on_cancel(std::function<void()> callback) const;
    void cancel() const;

private:
    struct State;
    static void blocking_loop(const std::shared_ptr<State>& state);
    std::shared_ptr<State> m_state;
};

// The handle of one spawned task. Copies refer to the same task.
class TaskHandle {
public:
    void cancel() const { m_token.cancel(); }
    bool finished() const;
    // Blocks until the task has ended. Never call it from the task itself.
    void wait() const;
    const CancelToken& token() const { return m_token; }

private:
    friend class AsyncRuntime;
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
    };
    CancelToken m_token;
    std::shared_ptr<Done> m_done = std::make_shared<Done>();
    void mark_finished() const;
};

class AsyncRuntime {
public:
    explicit AsyncRuntime(unsigned workers = 2, unsigned blocking_limit = 64);
    // Stops the workers, drops tasks that have not started, and waits for running blocking calls.
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Refuses new blocking work, drops what has not started and waits for the running calls. A
    // task may still hold the runtime's owner when that owner ends; without this its blocking
    // thread would outlive the program's exit.
    void stop_blocking();

    boost::asio::io_context::executor_type executor();

    using Task = std::function<boost::asio::awaitable<void>(CancelToken)>;
    // Starts a coroutine task on the workers. An exception that escapes it is swallowed there.
    TaskHandle spawn(Task task);

    // Runs `work` on a blocking-pool thread of its own.
    TaskHandle spawn_blocking(std::function<void(CancelToken)> work);

    // From a coroutine: runs `work` on the blocking pool and resumes with its result on the
    // workers. An exception escaping `work` ends the awaiting task.
    template <typename F> boost::asio::awaitable<std::invoke_result_t<F>> blocking(F work);

    // From a coroutine: waits, ending early when `token` is cancelled. True when the full time
    // passed.
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration, CancelToken token);

    // Threads the blocking pool has started so far.
    unsigned blocking_threads() const;

private:
    void submit_blocking(std::move_only_function<void()> work);
    std::vector<std::thread> take_blocking_threads();

    // Held by every thread of the runtime too, so a runtime dropped from one of its own
    // threads leaves that thread something valid to return to.
    struct State;
    static void blocking_loop(const std::shared_ptr<State>& state);
    std::shared_ptr<State> m_state;
};

template <typename F> boost::asio::awaitable<std::invoke_result_t<F>> AsyncRuntime::blocking(F work)
{
    using R = std::invoke_result_t<F>;
    auto executor = co_await boost::asio::this_coro::executor;
    // The initiations are named, not temporaries inside the co_await: g++ 12 destroys such
    // temporaries twice.
    if constexpr (std::is_void_v<R>) {
        auto start = [this, executor, work = std::move(work)](auto handler) mutable {
            submit_blocking([executor, work = std::move(work), handler = std::move(handler)]() mutable {
                work();
                boost::asio::post(executor, std::move(handler));
            });
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            std::move(start), boost::asio::use_awaitable);
    } else {
        auto start = [this, executor, work = std::move(work)](auto handler) mutable {
            submit_blocking([executor, work = std::move(work), handler = std::move(handler)]() mutable {
                R result = work();
                boost::asio::post(
                    executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
            });
        };
        R result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
            std::move(start), boost::asio::use_awaitable);
        co_return result;
    }
}

}
