#include "shell/async_runtime.h"

#include "base/thread_name.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace shell {

struct CancelToken::State {
    std::mutex mutex;
    bool cancelled = false;
    std::vector<std::function<void()>> callbacks;
};

CancelToken::CancelToken()
    : m_state(std::make_shared<State>())
{
}

bool CancelToken::cancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

void CancelToken::on_cancel(std::function<void()> callback) const
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled) {
            m_state->callbacks.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

void CancelToken::cancel() const
{
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        callbacks.swap(m_state->callbacks);
    }
    for (auto& callback : callbacks)
        callback();
}

bool TaskHandle::finished() const
{
    std::lock_guard lock(m_done->mutex);
    return m_done->finished;
}

void TaskHandle::wait() const
{
    std::unique_lock lock(m_done->mutex);
    m_done->changed.wait(lock, [&] { return m_done->finished; });
}

void TaskHandle::mark_finished() const
{
    std::lock_guard lock(m_done->mutex);
    m_done->finished = true;
    m_done->changed.notify_all();
}

namespace {

    // Marks a task finished however its frame ends: returned, threw, or destroyed unfinished.
    struct FinishGuard {
        std::function<void()> finish;
        ~FinishGuard() { finish(); }
    };

    void report_escaped(const char* where)
    {
        try {
            throw;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "shell runtime: %s ended by an exception: %s\n", where, e.what());
        } catch (...) {
            std::fprintf(stderr, "shell runtime: %s ended by an exception\n", where);
        }
    }

}

struct AsyncRuntime::State {
    explicit State(unsigned limit)
        : work_guard(io.get_executor())
        , pool_limit(limit)
    {
    }

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_guard;
    std::vector<std::thread> workers;

    std::mutex pool_mutex;
    std::condition_variable pool_changed;
    std::deque<std::move_only_function<void()>> pool_queue;
    std::vector<std::thread> pool_threads;
    unsigned pool_idle = 0;
    unsigned pool_limit;
    bool stopping = false;
};

AsyncRuntime::AsyncRuntime(unsigned workers, unsigned blocking_limit)
    : m_state(std::make_shared<State>(std::max(1u, blocking_limit)))
{
    for (unsigned i = 0; i < std::max(1u, workers); ++i) {
        m_state->workers.emplace_back([state = m_state] {
            base::name_this_thread("async-worker");
            for (;;) {
                try {
                    state->io.run();
                    return;
                } catch (...) {
                    report_escaped("a task");
                }
            }
        });
    }
}

namespace {

    void join_unless_self(std::vector<std::thread>& threads)
    {
        auto self = std::this_thread::get_id();
        for (auto& thread : threads)
            if (thread.get_id() == self)
                thread.detach();
            else if (thread.joinable())
                thread.join();
    }

}

std::vector<std::thread> AsyncRuntime::take_blocking_threads()
{
    std::vector<std::thread> threads;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(m_state->pool_mutex);
        m_state->stopping = true;
        dropped = std::move(m_state->pool_queue);
        m_state->pool_queue.clear();
        threads = std::move(m_state->pool_threads);
    }
    m_state->pool_changed.notify_all();
    // Dropped outside the lock: their coroutine frames may hold what takes it.
    dropped.clear();
    return threads;
}

void AsyncRuntime::stop_blocking()
{
    auto threads = take_blocking_threads();
    join_unless_self(threads);
}

AsyncRuntime::~AsyncRuntime()
{
    std::vector<std::thread> threads = take_blocking_threads();
    m_state->work_guard.reset();
    m_state->io.stop();
    for (auto& thread : m_state->workers)
        threads.push_back(std::move(thread));
    m_state->workers.clear();
    join_unless_self(threads);
}

boost::asio::io_context::executor_type AsyncRuntime::executor() { return m_state->io.get_executor(); }

TaskHandle AsyncRuntime::spawn(Task task)
{
    TaskHandle handle;
    auto wrapper = [task = std::move(task), handle]() -> boost::asio::awaitable<void> {
        FinishGuard guard { [handle] { handle.mark_finished(); } };
        try {
            co_await task(handle.token());
        } catch (...) {
            report_escaped("a task");
        }
    };
    boost::asio::co_spawn(m_state->io, std::move(wrapper), boost::asio::detached);
    return handle;
}

TaskHandle AsyncRuntime::spawn_blocking(std::function<void(CancelToken)> work)
{
    TaskHandle handle;
    submit_blocking([work = std::move(work), handle]() {
        FinishGuard guard { [handle] { handle.mark_finished(); } };
        work(handle.token());
    });
    return handle;
}

boost::asio::awaitable<bool> AsyncRuntime::sleep(std::chrono::milliseconds duration, CancelToken token)
{
    // The lock orders the start of the wait against a cancel from another thread, so a cancel
    // that comes first is never lost.
    struct Sleep {
        Sleep(const boost::asio::any_io_executor& executor, std::chrono::milliseconds duration)
            : timer(executor, duration)
        {
        }
        std::mutex mutex;
        bool cancelled = false;
        boost::asio::steady_timer timer;
    };
    auto executor = co_await boost::asio::this_coro::executor;
    auto sleep = std::make_shared<Sleep>(executor, duration);
    token.on_cancel([weak = std::weak_ptr<Sleep>(sleep)] {
        if (auto sleep = weak.lock()) {
            std::lock_guard lock(sleep->mutex);
            sleep->cancelled = true;
            sleep->timer.cancel();
        }
    });
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto start_wait = [sleep, executor](auto handler) {
        std::lock_guard lock(sleep->mutex);
        if (sleep->cancelled) {
            boost::asio::post(executor, [handler = std::move(handler)]() mutable {
                std::move(handler)(boost::asio::error::operation_aborted);
            });
            return;
        }
        sleep->timer.async_wait(std::move(handler));
    };
    bool full = true;
    try {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
            void(boost::system::error_code)>(start_wait, boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        full = false;
    }
    co_return full && !token.cancelled();
}

unsigned AsyncRuntime::blocking_threads() const
{
    std::lock_guard lock(m_state->pool_mutex);
    return static_cast<unsigned>(m_state->pool_threads.size());
}

void AsyncRuntime::submit_blocking(std::move_only_function<void()> work)
{
    std::lock_guard lock(m_state->pool_mutex);
    if (m_state->stopping)
        return;
    m_state->pool_queue.push_back(std::move(work));
    // One thread per call: a call waits for a thread only once the limit is reached.
    if (m_state->pool_idle < m_state->pool_queue.size() && m_state->pool_threads.size() < m_state->pool_limit)
        m_state->pool_threads.emplace_back([state = m_state] {
            base::name_this_thread("async-blocking");
            blocking_loop(state);
        });
    m_state->pool_changed.notify_one();
}

void AsyncRuntime::blocking_loop(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->pool_mutex);
    for (;;) {
        ++state->pool_idle;
        state->pool_changed.wait(lock, [&] { return state->stopping || !state->pool_queue.empty(); });
        --state->pool_idle;
        if (state->stopping)
            return;
        auto work = std::move(state->pool_queue.front());
        state->pool_queue.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
            report_escaped("a blocking call");
        }
        // Drop the work's captures before taking the lock again.
        work = nullptr;
        lock.lock();
    }
}

}
