#include "base/error.h"
#include "loot/state.h"
#include "obs/obs.h"

#include <cmath>

namespace obs {

namespace {

    Value finite_or_null(std::optional<double> number)
    {
        if (!number || !std::isfinite(*number))
            return nullptr;
        return *number;
    }

    LootIds ids_of(const loot::Loot& loot)
    {
        auto snapshot = loot.snapshot();
        LootIds ids;
        if (snapshot.draft)
            ids.pending = snapshot.draft->id;
        for (const auto& entry : snapshot.history)
            ids.history.push_back(entry.id);
        return ids;
    }

}

std::optional<Value> overlay_item(const loot_recognition::LootItem& item)
{
    if (item.item.empty() || !item.firVerified)
        return std::nullopt;
    return Value { { "count", item.count }, { "item", item.item }, { "price", finite_or_null(item.price) } };
}

Value result_payload(const loot_recognition::RaidLoot& result)
{
    Value items = Value::array();
    for (const auto& item : result.items) {
        if (auto shown = overlay_item(item))
            items.push_back(std::move(*shown));
    }
    return { { "expenses", finite_or_null(result.expenses) }, { "id", result.id },
        { "items", std::move(items) }, { "mode", result.mode } };
}

void publish_loot_result(Obs& obs, const loot_recognition::RaidLoot& result)
{
    queue_result(obs, result_payload(result), "result");
}

Result<ObsStatus> obs_pair(const shell::Window&, const std::shared_ptr<Obs>& obs, std::optional<bool> renew)
{
    return pair_command(obs, renew);
}

Result<ObsStatus> obs_configure(const shell::Window&, const std::shared_ptr<Obs>& obs, Value options)
{
    return configure_command(obs, options);
}

Result<Value> obs_preview(const shell::Window&, const std::shared_ptr<Obs>& obs)
{
    return preview_command(obs);
}

Result<ObsStatus> obs_snapshot(const shell::Window&, const std::shared_ptr<Obs>& obs)
{
    return snapshot_command(obs);
}

Result<void> obs_update(const shell::Window&, const std::shared_ptr<Obs>& obs,
    const std::shared_ptr<loot::Loot>& loot, Value result)
{
    return update_command(*obs, ids_of(*loot), result);
}

Result<std::string> loot_share(const shell::Window&, const std::shared_ptr<Obs>& obs,
    const std::shared_ptr<loot::Loot>& loot, Value result)
{
    try {
        return share_command(*obs, ids_of(*loot), result);
    } catch (...) {
        return base::error_message(kNetwork);
    }
}

}
