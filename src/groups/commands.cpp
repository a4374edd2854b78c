#include "groups/commands.h"

namespace groups {

Result<base::json::Value> get_group_state_command(const shell::Window&, const std::shared_ptr<Groups>& groups)
{
    return get_group_state(*groups);
}

Result<base::json::Value> group_request_command(const shell::Window&, const std::shared_ptr<Groups>& groups,
    std::string action, base::json::Value payload)
{
    return group_request(*groups, action, std::move(payload));
}

}
