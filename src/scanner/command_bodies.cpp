#include "scanner/commands.h"

namespace scanner {

Result<View> snapshot_command(const shell::Window&, const State& scanner) { return scanner->snapshot(); }

Result<TagView> tag_snapshot_command(const shell::Window&, const State& scanner)
{
    return scanner->tag_snapshot();
}

Result<View> clear_history_command(const shell::Window& caller, const State& scanner)
{
    return scanner->clear_history(caller.app_handle());
}

Result<View> configure_command(
    const shell::Window& caller, const State& scanner, const EngineState& engine, const Config& config)
{
    return scanner->save(caller.app_handle(), engine, config);
}

Result<void> dismiss_command(const shell::Window& caller, const State& scanner)
{
    scanner->close_card(caller.app_handle());
    return {};
}

Result<void> submit_command(
    const shell::Window& caller, const State& scanner, std::uint64_t id, const std::array<double, 4>& rect)
{
    return scanner->submit(caller.app_handle(), id, rect);
}

Result<void> activate_command(const shell::Window& caller, const State& scanner, std::uint64_t id)
{
    return scanner->activate(caller.app_handle(), id);
}

Result<void> choose_command(
    const shell::Window& caller, const State& scanner, std::uint64_t id, std::uint64_t index)
{
    return scanner->choose(caller.app_handle(), id, index);
}

Result<void> search_started_command(const shell::Window& caller, const State& scanner, std::uint64_t id)
{
    return scanner->search_started(caller.app_handle(), id);
}

Result<Candidate> lookup_command(
    const shell::Window& caller, const State& scanner, std::uint64_t id, const std::string& item)
{
    return scanner->lookup(caller.app_handle(), id, item);
}

Result<void> pin_command(const shell::Window& caller, const State& scanner, std::uint64_t id, bool pinned)
{
    return scanner->pin(caller.app_handle(), id, pinned);
}

Result<base::json::Value> feedback_submit_command(
    const shell::Window& caller, const State& scanner, std::uint64_t id, const std::string& outcome)
{
    return scanner->feedback_submit(caller.app_handle(), id, outcome);
}

}
