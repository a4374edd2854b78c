#pragma once

// Waiting between coroutine tasks of the asynchronous runtime without holding a worker thread: a
// lock with one holder that tasks wait for in turn, and a one-shot slot whose first value wakes the
// task waiting for it. Both may be released or set from any thread.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace shell {

// The first value set wins; later ones are refused. One task at a time may wait for it.
template <typename T> class Completion {
public:
    // False when a value was set already.
    bool set(T value)
    {
        std::move_only_function<void(T)> resume;
        {
            std::lock_guard lock(m_mutex);
            if (m_value)
                return false;
            m_value = value;
            resume = std::move(m_resume);
        }
        if (resume)
            resume(std::move(value));
        return true;
    }

    bool ready() const
    {
        std::lock_guard lock(m_mutex);
        return m_value.has_value();
    }

    // Resumes on the waiting task's executor once a value is set (at once when it is).
    boost::asio::awaitable<T> wait()
    {
        auto executor = co_await boost::asio::this_coro::executor;
        // Named: g++ 12 destroys temporaries of a co_await expression twice.
        auto start = [this, executor](auto handler) {
            auto resume = [executor, handler = std::move(handler)](T value) mutable {
                boost::asio::post(
                    executor, [handler = std::move(handler), value = std::move(value)]() mutable {
                        std::move(handler)(std::move(value));
                    });
            };
            std::unique_lock lock(m_mutex);
            if (m_value) {
                T value = *m_value;
                lock.unlock();
                resume(std::move(value));
                return;
            }
            m_resume = std::move(resume);
        };
        T value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
            std::move(start), boost::asio::use_awaitable);
        co_return value;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<T> m_value;
    std::move_only_function<void(T)> m_resume;
};

// A lock with one holder; waiting tasks get it in the order they asked. Not re-entrant.
class AsyncLock {
public:
    bool try_lock()
    {
        std::lock_guard lock(m_mutex);
        if (m_held)
            return false;
        m_held = true;
        return true;
    }

    boost::asio::awaitable<void> lock()
    {
        auto executor = co_await boost::asio::this_coro::executor;
        auto start = [this, executor](auto handler) {
            auto waiter = std::make_shared<Waiter>();
            waiter->resume = [executor, handler = std::move(handler)](
                                 bool) mutable { boost::asio::post(executor, std::move(handler)); };
            take_or_queue(std::move(waiter), [](const std::shared_ptr<Waiter>&) {});
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            std::move(start), boost::asio::use_awaitable);
    }

    // True when the lock was taken within `limit`.
    boost::asio::awaitable<bool> lock_for(std::chrono::milliseconds limit)
    {
        auto executor = co_await boost::asio::this_coro::executor;
        auto timer = std::make_shared<boost::asio::steady_timer>(executor);
        auto start = [this, executor, timer, limit](auto handler) {
            auto waiter = std::make_shared<Waiter>();
            waiter->resume = [executor, handler = std::move(handler)](bool taken) mutable {
                boost::asio::post(
                    executor, [handler = std::move(handler), taken]() mutable { std::move(handler)(taken); });
            };
            take_or_queue(waiter, [this, timer, limit](const std::shared_ptr<Waiter>& queued) {
                queued->timer = timer;
                timer->expires_after(limit);
                timer->async_wait([this, queued](const boost::system::error_code&) {
                    std::unique_lock lock(m_mutex);
                    if (!queued->resume)
                        return;
                    auto resume = std::move(queued->resume);
                    queued->resume = nullptr;
                    std::erase(m_waiters, queued);
                    lock.unlock();
                    resume(false);
                });
            });
        };
        bool taken = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
            std::move(start), boost::asio::use_awaitable);
        co_return taken;
    }

    // Hands the lock to the first waiting task, else frees it.
    void unlock()
    {
        std::unique_lock lock(m_mutex);
        while (!m_waiters.empty()) {
            auto waiter = std::move(m_waiters.front());
            m_waiters.pop_front();
            if (!waiter->resume)
                continue;
            auto resume = std::move(waiter->resume);
            waiter->resume = nullptr;
            // Under the lock, as the timer's own handler takes it before it touches the timer.
            if (waiter->timer)
                waiter->timer->cancel();
            lock.unlock();
            resume(true);
            return;
        }
        m_held = false;
    }

private:
    struct Waiter {
        std::move_only_function<void(bool)> resume;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };

    // Gives the free lock to `waiter` at once (resumed outside the mutex), or queues it and runs
    // `queued` on it while the mutex is still held.
    template <class Queued> void take_or_queue(std::shared_ptr<Waiter> waiter, Queued&& queued)
    {
        std::unique_lock lock(m_mutex);
        if (!m_held) {
            m_held = true;
            auto resume = std::move(waiter->resume);
            lock.unlock();
            resume(true);
            return;
        }
        m_waiters.push_back(waiter);
        queued(waiter);
    }

    std::mutex m_mutex;
    bool m_held = false;
    std::deque<std::shared_ptr<Waiter>> m_waiters;
};

// Holds an AsyncLock until it goes out of scope.
class AsyncLockHold {
public:
    explicit AsyncLockHold(AsyncLock& lock)
        : m_lock(&lock)
    {
    }
    AsyncLockHold(AsyncLockHold&& other) noexcept
        : m_lock(std::exchange(other.m_lock, nullptr))
    {
    }
    AsyncLockHold(const AsyncLockHold&) = delete;
    AsyncLockHold& operator=(const AsyncLockHold&) = delete;
    AsyncLockHold& operator=(AsyncLockHold&&) = delete;
    ~AsyncLockHold()
    {
        if (m_lock)
            m_lock->unlock();
    }

private:
    AsyncLock* m_lock;
};

}
