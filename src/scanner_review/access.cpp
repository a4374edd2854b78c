#include "scanner_review/access.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/result.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace scanner_review {

namespace {

    constexpr std::size_t kKeyLength = 64;

    // The reviewer key slot: empty at start, filled by a successful connect, never emptied.
    base::Guarded<std::optional<std::string>>& key_slot()
    {
        static base::Guarded<std::optional<std::string>> slot;
        return slot;
    }

    std::atomic<bool> g_operation_running { false };

    std::mutex g_check_lock;
    ReviewerCheck g_check;

    ReviewerCheck current_check()
    {
        std::lock_guard lock(g_check_lock);
        return g_check;
    }

    // The token without surrounding white space and with ASCII capitals lowered, when that is 64
    // hexadecimal digits.
    std::optional<std::string> key_of(std::string_view token)
    {
        std::string key(base::trim_unicode_space(token));
        for (char& c : key) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (key.size() != kKeyLength)
            return std::nullopt;
        for (char c : key) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return std::nullopt;
        }
        return key;
    }

    base::json::Value access_state(bool unlocked)
    {
        return base::json::Value { { "authorized", unlocked }, { "configured", unlocked } };
    }

}

bool enabled()
{
    auto slot = key_slot().read();
    return slot && (*slot)->has_value();
}

Result<std::string> reviewer_key()
{
    auto slot = key_slot().read();
    if (!slot)
        return base::error_message(kReviewerUnavailable);
    if (!(*slot)->has_value())
        return base::error_message(kEnterReviewerKey);
    return **(*slot);
}

std::optional<OperationGuard> OperationGuard::take()
{
    if (g_operation_running.exchange(true))
        return std::nullopt;
    return OperationGuard();
}

OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : m_held(std::exchange(other.m_held, false))
{
}

OperationGuard::~OperationGuard()
{
    if (m_held)
        g_operation_running.store(false);
}

void set_reviewer_check(ReviewerCheck check)
{
    std::lock_guard lock(g_check_lock);
    g_check = std::move(check);
}

Result<base::json::Value> reviewer_connect(const shell::Window& caller, const std::string& token)
{
    if (caller.label() != "main")
        return base::error_message(kReviewerUnavailable);
    auto key = key_of(token);
    if (!key)
        return base::error_message(kIncompleteKey);
    auto guard = OperationGuard::take();
    if (!guard)
        return base::error_message(kOperationRunning);
    auto check = current_check();
    if (!check)
        return base::error_message(kFeedbackConnectionUnavailable);
    auto reply = TRY(check(*key));
    {
        auto slot = key_slot().lock();
        if (!slot)
            return base::error_message(kReviewerUnavailable);
        **slot = std::move(*key);
    }
    auto answer = access_state(true);
    answer["pending"] = nullptr;
    if (reply.is_object()) {
        if (auto pending = reply.find("pending"); pending != reply.end())
            answer["pending"] = *pending;
    }
    return answer;
}

Result<base::json::Value> reviewer_status(const shell::Window& caller)
{
    if (caller.label() != "main")
        return base::error_message(kReviewerUnavailable);
    return access_state(enabled());
}

#ifdef TOLLENBROOK_TEST_HOOKS
void lock_for_tests()
{
    auto slot = key_slot().lock_taking_over();
    slot->reset();
    key_slot().clear_poison();
}
#endif

}
