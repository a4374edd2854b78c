#include "loot/commands.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "engine/folder.h"
#include "loot/watcher.h"

#include <algorithm>
#include <cmath>

namespace loot {

namespace {

    constexpr std::string_view kCommandFailed = "loot.failed";
    constexpr double kMoneyLimit = 10'000'000'000.0;

    bool is_hex_id(std::string_view id)
    {
        return id.size() == 24 && std::ranges::all_of(id, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    }

    bool money(double value) { return std::isfinite(value) && value >= 0 && value <= kMoneyLimit; }

    bool item_acceptable(const loot_recognition::LootItem& item)
    {
        return item.confirmed && item.firVerified && item.count >= 1 && item.count <= 99'999
            && is_hex_id(item.item) && (!item.price || money(*item.price));
    }

}

bool commit_acceptable(const std::vector<loot_recognition::LootItem>& items, double expenses)
{
    return !items.empty() && items.size() <= kItemLimit && money(expenses)
        && std::ranges::all_of(items, item_acceptable);
}

Result<LootSnapshot> snapshot_command(const shell::Window&, const std::shared_ptr<Loot>& loot)
{
    return loot->snapshot();
}

Result<LootSnapshot> cancel_command(const shell::Window&, const std::shared_ptr<Loot>& loot)
{
    return cancel(*loot);
}

Result<void> discard_command(const shell::Window&, const std::shared_ptr<Loot>& loot)
{
    return discard(*loot);
}

Result<void> delete_command(const shell::Window&, const std::shared_ptr<Loot>& loot, std::string id)
{
    return delete_entry(*loot, id);
}

Result<void> commit_command(const shell::Window&, const std::shared_ptr<Loot>& loot,
    std::vector<loot_recognition::LootItem> items, double expenses)
{
    return commit(*loot, std::move(items), expenses);
}

Result<LootSnapshot> refresh_review_command(const shell::Window&, const std::shared_ptr<Loot>& loot)
{
    return refresh(*loot);
}

Result<LootSnapshot> cancel(Loot& loot)
{
    auto snapshot = cancel_pending(loot);
    if (snapshot)
        emit_state(loot.shared()->host);
    return snapshot;
}

Result<void> discard(Loot& loot)
{
    auto& shared = *loot.shared();
    auto state = shared.state.lock_taking_over();
    if (state->status == "review" || state->status == "error") {
        state->status = "idle";
        state->draft.reset();
        state->image.reset();
        state->error.reset();
        drop_pending_file(shared.host, loot.pending_path());
    }
    return {};
}

Result<void> delete_entry(Loot& loot, const std::string& id)
{
    auto& shared = *loot.shared();
    auto state = shared.state.lock();
    if (!state)
        return base::error_message(kCommandFailed);
    std::vector<loot_recognition::RaidLoot> kept;
    for (const auto& entry : (*state)->history) {
        if (entry.id != id)
            kept.push_back(entry);
    }
    if (auto written = write_history(shared, loot.history_path(), kept); !written)
        return written;
    (*state)->history = std::move(kept);
    return {};
}

Result<void> commit(Loot& loot, std::vector<loot_recognition::LootItem> items, double expenses)
{
    if (!commit_acceptable(items, expenses))
        return base::error_message("loot.reviewRequired");
    auto& shared = *loot.shared();
    auto state = shared.state.lock();
    if (!state)
        return base::error_message(kCommandFailed);
    auto& current = **state;
    if (current.status != "review" || !current.draft)
        return base::error_message(kCommandFailed);
    loot_recognition::RaidLoot committed = *current.draft;
    committed.items = std::move(items);
    committed.expenses = expenses;
    auto history = history_with(std::move(committed), current.history);
    // The newest record is never dropped to make room: when it alone cannot be kept, nothing changes.
    if (history.empty())
        return base::error_message("loot.reviewRequired");
    if (!write_history(shared, loot.history_path(), history))
        return base::error_message(kCommandFailed);
    log_dropped(current.history.size(), history.size());
    drop_pending_file(shared.host, loot.pending_path());
    current.history = std::move(history);
    current.draft.reset();
    current.image.reset();
    current.status = "idle";
    return {};
}

bool is_refresh_current(const Loot& loot, std::uint64_t generation)
{
    return is_request_current(loot.shared()->generation, generation);
}

Result<LootSnapshot> refresh_review(Loot& loot, loot_recognition::RaidLoot draft,
    const std::filesystem::path& screenshot, std::uint64_t generation)
{
    auto& shared = *loot.shared();
    const auto& host = shared.host;
    auto analysis
        = TRY(host.analyze(screenshot, [&loot, generation] { return is_refresh_current(loot, generation); }));
    if (!host.quotes)
        return base::error_message("market.unavailable");
    const auto quotes = TRY(host.quotes(draft.mode));
    apply_quotes(analysis.items, quotes);
    draft.items = std::move(analysis.items);
    draft.cropRight = analysis.cropRight;
    draft.analysisVersion = loot_recognition::kAnalysisVersion;
    bound_record(draft);

    auto state = shared.state.lock();
    if (!state)
        return base::error_message(kCommandFailed);
    if (!is_refresh_current(loot, generation))
        return base::error_message("loot.superseded");
    if (!write_pending(loot.pending_path(), draft))
        return base::error_message(kCommandFailed);
    (*state)->draft = std::move(draft);
    (*state)->status = "review";
    return **state;
}

Result<LootSnapshot> refresh(Loot& loot)
{
    auto& shared = *loot.shared();
    auto settings = shared.host.settings ? shared.host.settings() : std::nullopt;
    if (!settings)
        return base::error_message(kCommandFailed);
    std::optional<std::uint64_t> generation;
    Result<LootSnapshot> answer = base::error_message(kCommandFailed);
    try {
        loot_recognition::RaidLoot draft;
        std::filesystem::path screenshot;
        {
            auto state = shared.state.lock();
            if (!state)
                return base::error_message(kCommandFailed);
            auto& current = **state;
            if (!current.draft || current.status != "review"
                || current.draft->analysisVersion >= loot_recognition::kAnalysisVersion)
                return current;
            screenshot
                = TRY(screenshot_path(settings->folder, current.draft->filename, kScreenshotLimit - 1));
            generation = shared.generation.fetch_add(1) + 1;
            current.status = "analyzing";
            current.phaseStartedAt = now_ms();
            draft = *current.draft;
        }
        answer = refresh_review(loot, std::move(draft), screenshot, *generation);
    } catch (...) {
        // Whatever ended the work early, the draft under review stays and is offered again.
        answer = base::error_message(kCommandFailed);
    }
    if (!answer && generation && is_refresh_current(loot, *generation)) {
        if (auto state = shared.state.lock())
            (*state)->status = "review";
    }
    return answer;
}

}
