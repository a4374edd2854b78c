#pragma once

// The self-test's group round trip: the application (through its own worker) and a second client
// of the test's own meet in one room on a live server, exchange a position, a pin and a target,
// and leave again.

#include "engine/engine.h"
#include "groups/groups.h"

#include <string>

namespace groups {

// Success, or the first failure's text ("Membership token leaked to frontend", "Missing test
// token", "No extraction", "Native group roundtrip failed", "Native group leave failed", or a
// "group." key of a request).
Result<void> smoke_test(const Groups& groups, const engine::Shared& engine, const std::string& server);

}
