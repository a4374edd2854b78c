#pragma once

// The scanner commands as the command table calls them: the calling window first, then the
// scanner state and the named arguments. The table checks the calling window before these run.

#include "base/json.h"
#include "engine/engine.h"
#include "scanner/scanner.h"
#include "shell/app.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace scanner {

using State = std::shared_ptr<Scanner>;
using EngineState = std::shared_ptr<base::Guarded<engine::Engine>>;

Result<View> snapshot_command(const shell::Window& caller, const State& scanner);
Result<TagView> tag_snapshot_command(const shell::Window& caller, const State& scanner);
Result<View> clear_history_command(const shell::Window& caller, const State& scanner);
Result<View> configure_command(
    const shell::Window& caller, const State& scanner, const EngineState& engine, const Config& config);
Result<void> dismiss_command(const shell::Window& caller, const State& scanner);
Result<void> submit_command(
    const shell::Window& caller, const State& scanner, std::uint64_t id, const std::array<double, 4>& rect);
Result<void> activate_command(const shell::Window& caller, const State& scanner, std::uint64_t id);
Result<void> choose_command(
    const shell::Window& caller, const State& scanner, std::uint64_t id, std::uint64_t index);
Result<void> search_started_command(const shell::Window& caller, const State& scanner, std::uint64_t id);
Result<Candidate> lookup_command(
    const shell::Window& caller, const State& scanner, std::uint64_t id, const std::string& item);
Result<void> pin_command(const shell::Window& caller, const State& scanner, std::uint64_t id, bool pinned);
Result<base::json::Value> feedback_submit_command(
    const shell::Window& caller, const State& scanner, std::uint64_t id, const std::string& outcome);

}
