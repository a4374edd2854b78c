#include "scanner_feedback/commands.h"

#include "base/error.h"
#include "base/result.h"
#include "scanner_feedback/fetch.h"
#include "scanner_feedback/service.h"
#include "scanner_review/access.h"

namespace scanner_feedback {

namespace {

    constexpr std::string_view kConfirmCleanup = "Confirm server cleanup in Scan Review.";

    bool reviewer_window(const shell::Window& caller)
    {
        return caller.label() == "main" && scanner_review::enabled();
    }

    Result<Json> reviewer_exchange(
        Method method, std::string_view path, std::optional<Json> body, std::string_view unsent)
    {
        auto made = TRY(client());
        auto key = TRY(scanner_review::reviewer_key());
        return send(made, { method, path, std::move(key), std::move(body), unsent });
    }

}

Result<Json> quota_command(const shell::Window& caller)
{
    if (caller.label() != "scanner")
        return base::error_message("Scanner access unavailable");
    auto made = TRY(client());
    auto key = TRY(client_key(caller.app_handle()));
    return send(made,
        { Method::get, "/quota", std::move(key), std::nullopt, "Feedback is temporarily unavailable." });
}

Result<Json> pending_command(const shell::Window& caller)
{
    if (!reviewer_window(caller))
        return base::error_message(scanner_review::kReviewerRequired);
    return reviewer_exchange(Method::get, "/pending", std::nullopt, "Pending feedback count unavailable.");
}

Result<Json> clear_command(const shell::Window& caller, bool confirmed)
{
    if (!confirmed || !reviewer_window(caller))
        return base::error_message(kConfirmCleanup);
    auto guard = scanner_review::OperationGuard::take();
    if (!guard)
        return base::error_message(scanner_review::kOperationRunning);
    return reviewer_exchange(Method::post, "/clear", Json { { "confirm", kClearConfirmation } },
        "Server cleanup could not be completed. Try again.");
}

Result<Json> fetch_command(const shell::Window& caller)
{
    if (!reviewer_window(caller))
        return base::error_message(scanner_review::kReviewerRequired);
    auto guard = scanner_review::OperationGuard::take();
    if (!guard)
        return base::error_message(scanner_review::kOperationRunning);
    return fetch_reports(caller.app_handle());
}

void install_reviewer_check() { scanner_review::set_reviewer_check(check_reviewer_key); }

}
