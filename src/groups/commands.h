#pragma once

// The bodies of the group session's two commands, as the command table calls them.

#include "base/json.h"
#include "base/result.h"
#include "groups/groups.h"
#include "shell/app.h"

#include <memory>
#include <string>

namespace groups {

// "get_group_state": a copy of the group state; every window.
Result<base::json::Value> get_group_state_command(
    const shell::Window& caller, const std::shared_ptr<Groups>& groups);

// "group_request": one request to the group worker, behind the feature gate; "main" and "tactical"
// (the table checks the window). Runs on the blocking pool: it waits up to 12 s for the worker.
Result<base::json::Value> group_request_command(const shell::Window& caller,
    const std::shared_ptr<Groups>& groups, std::string action, base::json::Value payload);

}
