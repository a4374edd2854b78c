#pragma once

// The updater commands: the check, the install, its cancel and the progress document. Their work is
// the updater's (updates/updates.h).

#include "base/json.h"
#include "base/result.h"
#include "engine/engine.h"
#include "shell/app.h"
#include "updates/updates.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace main {

boost::asio::awaitable<Result<base::json::Value>> updater_check(shell::Window caller);
boost::asio::awaitable<Result<void>> updater_install(shell::Window caller, engine::Shared engine);
boost::asio::awaitable<Result<bool>> updater_cancel(shell::Window caller);
Result<base::json::Value> updater_progress(const shell::Window& caller);

}
