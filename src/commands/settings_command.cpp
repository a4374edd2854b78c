#include "commands/settings_command.h"

#include "base/result.h"
#include "commands/app_commands.h"
#include "engine/settings_commit.h"

#include <algorithm>

namespace commands {

namespace {

    std::unexpected<std::string> settings_fail(std::string_view key)
    {
        return std::unexpected(std::string(key));
    }

}

Result<model::Settings> merge_fields(const model::Settings& current, const model::Settings& sent,
    const std::optional<std::vector<std::string>>& fields)
{
    if (!fields)
        return sent;
    if (fields->size() > kMaxSavedFields)
        return settings_fail("error.save");
    auto merged = model::Settings::to_value(current);
    auto theirs = model::Settings::to_value(sent);
    if (!merged || !theirs)
        return settings_fail("error.save");
    for (const auto& name : *fields) {
        auto slot = merged->find(name);
        if (slot == merged->end())
            return settings_fail("error.save");
        auto given = theirs->find(name);
        *slot = given != theirs->end() ? *given : base::json::Value();
    }
    auto read = model::Settings::from_value(*merged);
    if (!read)
        return settings_fail("error.save");
    return read;
}

void keep_quests_per_mode(const model::Settings& old, model::Settings& candidate, bool quests_changed)
{
    auto by_mode = old.quests.activeByMode;
    by_mode[old.gameMode] = old.quests.active;
    for (const auto& [mode, active] : candidate.quests.activeByMode)
        by_mode[mode] = active;
    if (candidate.gameMode != old.gameMode) {
        if (!quests_changed) {
            auto stored = by_mode.find(candidate.gameMode);
            candidate.quests.active = stored != by_mode.end() ? stored->second : model::TextList {};
        }
        candidate.quests.trackedObjective.reset();
        candidate.quests.trackedLocation.reset();
    }
    by_mode[candidate.gameMode] = candidate.quests.active;
    candidate.quests.activeByMode = std::move(by_mode);
}

Result<shell::RawJson> save_settings(const shell::Window& caller, const engine::Shared& engine,
    const model::Settings& settings, const std::optional<std::vector<std::string>>& fields,
    const std::optional<model::QuestProgress>& expected_quests)
{
    auto app = caller.app_handle();
    auto road = app.state<engine::SettingsRoad>();
    if (!road)
        return settings_fail("error.save");
    auto checks = (*road)->prepare_checks();
    std::string snapshot;
    {
        auto locked = engine->lock();
        if (!locked)
            return settings_fail("error.save");
        engine::Engine& state = **locked;
        const model::Settings& old = state.settings;

        if (expected_quests) {
            if (!fields || *fields != std::vector<std::string> { "quests" })
                return settings_fail("error.save");
            if (old.quests != *expected_quests) {
                // A success answer, so the front-end reloads what another edit stored meanwhile.
                (*road)->place().log(
                    "settings: save_settings dropped: the quests changed since the window read them");
                return shell::RawJson { engine::snapshot_json(state, engine::Clock::now()) };
            }
        }
        bool quests_changed = !fields || std::ranges::find(*fields, "quests") != fields->end();
        auto merged = TRY(merge_fields(old, settings, fields));
        model::Settings candidate = std::move(merged);
        keep_quests_per_mode(old, candidate, quests_changed);
        TRY(engine::commit_settings(
            state, std::move(candidate), (*road)->place(), engine::Change::edit, checks));
        snapshot = engine::snapshot_json(state, engine::Clock::now());
    }
    emit_state(app, engine);
    return shell::RawJson { std::move(snapshot) };
}

}
