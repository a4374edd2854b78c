#pragma once

// The updater commands as the command table routes them: the check, the install, its cancel and the
// progress document, each for the calling window's application (updates/updates.h does the work).

#include "base/json.h"
#include "base/result.h"
#include "engine/engine.h"
#include "shell/app.h"
#include "updates/updates.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace updates {

boost::asio::awaitable<Result<base::json::Value>> check_command(shell::Window caller);
boost::asio::awaitable<Result<void>> install_command(shell::Window caller, engine::Shared engine);
boost::asio::awaitable<Result<bool>> cancel_command(shell::Window caller);
Result<base::json::Value> progress_command(const shell::Window& caller);

}
