#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace base {

// A value behind one lock that remembers when an exception unwound through a writer while it held the
// lock: the value may then be half-changed, so the lock counts as poisoned. Each caller chooses how to
// treat that: lock()/read() refuse (empty result) so the caller can answer its error text, while
// lock_taking_over()/read_taking_over() hand out the value anyway. Taking over leaves the mark in
// place; clear_poison() removes it once a caller has put the value right.
//
// Readers share the lock and never poison it, since they cannot have changed the value.
// The lock is not re-entrant: a thread that holds a guard must not lock the same Guarded again.
template <typename T> class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_lock(std::move(other.m_lock))
            , m_exceptions(other.m_exceptions)
        {
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            // Marked before the lock member is released, so the next holder sees the mark.
            if (m_owner && std::uncaught_exceptions() > m_exceptions)
                m_owner->m_poisoned.store(true, std::memory_order_relaxed);
        }

        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

    private:
        friend class Guarded;
        explicit Guard(Guarded& owner)
            : m_owner(&owner)
            , m_lock(owner.m_mutex)
            , m_exceptions(std::uncaught_exceptions())
        {
        }

        Guarded* m_owner;
        std::unique_lock<std::shared_mutex> m_lock;
        int m_exceptions;
    };

    class ReadGuard {
    public:
        ReadGuard(ReadGuard&&) noexcept = default;
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ReadGuard& operator=(ReadGuard&&) = delete;

        const T& operator*() const { return *m_value; }
        const T* operator->() const { return m_value; }

    private:
        friend class Guarded;
        explicit ReadGuard(const Guarded& owner)
            : m_value(&owner.m_value)
            , m_lock(owner.m_mutex)
        {
        }

        const T* m_value;
        std::shared_lock<std::shared_mutex> m_lock;
    };

    template <typename... Args>
    explicit Guarded(Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Exclusive access, or nothing when the lock is poisoned (the lock is released again at once).
    [[nodiscard]] std::optional<Guard> lock()
    {
        Guard guard(*this);
        if (is_poisoned())
            return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

    // Exclusive access whether or not the lock is poisoned.
    [[nodiscard]] Guard lock_taking_over() { return Guard(*this); }

    // Shared access, or nothing when the lock is poisoned.
    [[nodiscard]] std::optional<ReadGuard> read() const
    {
        ReadGuard guard(*this);
        if (is_poisoned())
            return std::nullopt;
        return std::optional<ReadGuard>(std::move(guard));
    }

    // Shared access whether or not the lock is poisoned.
    [[nodiscard]] ReadGuard read_taking_over() const { return ReadGuard(*this); }

    bool is_poisoned() const { return m_poisoned.load(std::memory_order_relaxed); }
    void clear_poison() { m_poisoned.store(false, std::memory_order_relaxed); }

private:
    mutable std::shared_mutex m_mutex;
    std::atomic<bool> m_poisoned { false };
    T m_value;
};

}
