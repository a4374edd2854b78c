#pragma once

// The feedback service's commands: the submit quota that the scanner card asks for, and for
// reviewers the number of waiting reports, the clearing of the service's queue and the fetch of the
// waiting reports into the review store. Each runs on the blocking pool.

#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"

namespace scanner_feedback {

// `scanner_feedback_quota`: the service's reply to GET "/quota".
Result<base::json::Value> quota_command(const shell::Window& caller);

// `scanner_feedback_pending`: the service's reply to GET "/pending".
Result<base::json::Value> pending_command(const shell::Window& caller);

// `scanner_feedback_clear`: the service's reply to POST "/clear"; the local store is not touched.
Result<base::json::Value> clear_command(const shell::Window& caller, bool confirmed);

// `scanner_feedback_fetch`: {"imported", "existing", "more"}.
Result<base::json::Value> fetch_command(const shell::Window& caller);

// Reviewer access asks the service through this client from now on.
void install_reviewer_check();

}
