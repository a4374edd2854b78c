#pragma once

// The loot commands of the front-end (the command table admits "main" and "tactical" only): read
// the state, cancel a request, discard the draft, delete a history entry, commit the reviewed
// draft, re-analyse a draft made by an older analysis.

#include "loot/state.h"

#include <memory>
#include <string>
#include <vector>

namespace shell {
class Window;
}

namespace loot {

// The commands' work, for any caller that passed the window test.
Result<LootSnapshot> cancel(Loot& loot);
Result<void> discard(Loot& loot);
Result<void> delete_entry(Loot& loot, const std::string& id);
// "loot.reviewRequired" when an item or the expenses break the limits of a commit.
Result<void> commit(Loot& loot, std::vector<loot_recognition::LootItem> items, double expenses);
// Blocks while the draft's screenshot is analysed again.
Result<LootSnapshot> refresh(Loot& loot);

// The command bodies.
Result<LootSnapshot> snapshot_command(const shell::Window& caller, const std::shared_ptr<Loot>& loot);
Result<LootSnapshot> cancel_command(const shell::Window& caller, const std::shared_ptr<Loot>& loot);
Result<void> discard_command(const shell::Window& caller, const std::shared_ptr<Loot>& loot);
Result<void> delete_command(const shell::Window& caller, const std::shared_ptr<Loot>& loot, std::string id);
Result<void> commit_command(const shell::Window& caller, const std::shared_ptr<Loot>& loot,
    std::vector<loot_recognition::LootItem> items, double expenses);
// Runs on the blocking pool.
Result<LootSnapshot> refresh_review_command(const shell::Window& caller, const std::shared_ptr<Loot>& loot);

// The limits of a commit.
bool commit_acceptable(const std::vector<loot_recognition::LootItem>& items, double expenses);

// The re-analysis of a draft whose refresh holds `generation`: the updated draft in the state and
// in "pending-review.json", and the snapshot then; the analysis's, the market's or the state's
// error text otherwise.
Result<LootSnapshot> refresh_review(Loot& loot, loot_recognition::RaidLoot draft,
    const std::filesystem::path& screenshot, std::uint64_t generation);
bool is_refresh_current(const Loot& loot, std::uint64_t generation);

}
