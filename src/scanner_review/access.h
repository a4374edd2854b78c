#pragma once

// Reviewer access: the reviewer key held in process memory once the feedback service accepted it
// (never written anywhere; locked again only by a restart), the commands that unlock and report it,
// and the one-at-a-time guard of the review operations.

#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace scanner_review {

inline constexpr std::string_view kReviewerUnavailable = "Reviewer access unavailable.";
inline constexpr std::string_view kReviewerRequired = "Reviewer authorization is required.";
inline constexpr std::string_view kEnterReviewerKey
    = "Enter your reviewer key in Reviewer access for this session.";
inline constexpr std::string_view kIncompleteKey = "Enter the complete reviewer key.";
inline constexpr std::string_view kReviewerConnectionUnavailable
    = "Reviewer connection unavailable. Try again.";
inline constexpr std::string_view kFeedbackConnectionUnavailable = "Feedback connection unavailable.";
inline constexpr std::string_view kOperationRunning
    = "A review operation is already running. Try again when it finishes.";

// Whether reviewer access is unlocked for this run; false when the key slot's lock is broken.
// The slot lock is the innermost lock: callers may ask while holding their own.
bool enabled();

// A copy of the held key, or "Reviewer access unavailable." (broken slot lock) or "Enter your
// reviewer key in Reviewer access for this session." (no key).
Result<std::string> reviewer_key();

// The process-wide flag that lets one review operation (reviewer connect, feedback fetch, server
// queue clear, local clear) run at a time. Taken by an atomic exchange; released when the holder
// ends, whichever way.
class OperationGuard {
public:
    // The guard, or nothing when another operation holds it.
    static std::optional<OperationGuard> take();
    OperationGuard(OperationGuard&& other) noexcept;
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    OperationGuard& operator=(OperationGuard&&) = delete;
    ~OperationGuard();

private:
    OperationGuard() = default;
    bool m_held = true;
};

// The feedback service's check of a reviewer key: GET "/pending" with "Bearer <key>", answering
// the reply's JSON value when it is 2xx, else the error text ("Feedback connection unavailable."
// when the client cannot be built, "Reviewer connection unavailable. Try again." when no reply
// arrived, the reply reader's text otherwise). The feedback client installs it at start-up; until
// then every check answers "Feedback connection unavailable.".
using ReviewerCheck = std::function<Result<base::json::Value>(const std::string& key)>;
void set_reviewer_check(ReviewerCheck check);

// `scanner_reviewer_connect`, run on the blocking pool: {"configured": true, "authorized": true,
// "pending": the reply's "pending" or null}, or an error text.
Result<base::json::Value> reviewer_connect(const shell::Window& caller, const std::string& token);

// `scanner_reviewer_status`: {"configured": b, "authorized": b} for "main", else "Reviewer access
// unavailable.".
Result<base::json::Value> reviewer_status(const shell::Window& caller);

#ifdef TOLLENBROOK_TEST_HOOKS
// Tests: empties the key slot, as a new run of the program starts.
void lock_for_tests();
#endif

}
