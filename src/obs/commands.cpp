#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "obs/obs.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace obs {

namespace {

    // The largest result, as compact JSON, that the front-end may hand over.
    constexpr std::size_t kResultBytes = 30'000;

    struct SampleItem {
        const char* item;
        std::uint64_t count;
        std::uint64_t price;
    };
    constexpr std::array<SampleItem, 7> kSampleItems { {
        { "57347ca924597744596b4e71", 1, 301111 },
        { "544fb45d4bdc2dee738b4568", 2, 25555 },
        { "590a3efd86f77437d351a25b", 3, 18749 },
        { "5b4391a586f7745321235ab2", 1, 59000 },
        { "5938603e86f77435642354f4", 1, 6000 },
        { "544fb25a4bdc2dfb738b4567", 2, 2186 },
        { "5c0530ee86f774697952d952", 1, 588888 },
    } };

    Value sample_result()
    {
        Value items = Value::array();
        for (const auto& sample : kSampleItems)
            items.push_back(
                { { "count", sample.count }, { "item", sample.item }, { "price", sample.price } });
        return { { "expenses", 12500u }, { "id", base::random_uuid() }, { "items", std::move(items) },
            { "mode", "regular" } };
    }

    std::optional<std::string> text_id(const Value& result)
    {
        if (!result.is_object())
            return std::nullopt;
        auto found = result.find("id");
        if (found == result.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    }

    bool too_large(const Value& result) { return base::json::to_text(result).size() > kResultBytes; }

    // Blocking bodies answer their own text when something unexpected escapes them.
    template <class F> auto guarded(std::string_view failure, F&& body) -> decltype(body())
    {
        try {
            return body();
        } catch (...) {
            return base::error_message(failure);
        }
    }

}

Result<ObsStatus> configure(Obs& obs, const Value& options)
{
    auto pairing = obs.pairing.lock();
    if (!pairing)
        return base::error_message(kSave);
    Stored copy;
    {
        auto record = obs.record->lock();
        if (!record)
            return base::error_message(kSave);
        copy = **record;
    }
    auto normalized = TRY(normalize_options(options));
    copy.options = std::move(normalized);
    TRY(save_channel(obs, copy));
    (void)obs.sender.try_send(ObsMessage { "settings", Value(), MonotonicClock::now(), nullptr });
    return status(obs);
}

Result<Value> preview(Obs& obs)
{
    if (!obs.enabled("obsOverlay"))
        return base::error_message("This feature is temporarily unavailable.");
    {
        auto record = obs.record->lock();
        if (!record)
            return base::error_message(kSave);
        if (!(*record)->paired())
            return base::error_message(kUnpaired);
    }
    auto reply = std::make_shared<std::promise<ReplyOutcome>>();
    auto outcome = reply->get_future();
    if (!obs.sender.try_send(
            ObsMessage { "preview", sample_result(), MonotonicClock::now(), std::move(reply) }))
        return base::error_message(kNetwork);
    if (outcome.wait_for(obs.preview_wait) != std::future_status::ready)
        return base::error_message(kNetwork);
    ReplyOutcome answered = base::error_message(kNetwork);
    try {
        answered = outcome.get();
    } catch (const std::future_error&) {
        // The worker dropped the preview without an answer.
        return base::error_message(kNetwork);
    }
    if (!answered)
        return std::unexpected(std::move(answered.error()));
    std::uint64_t viewers = 0;
    if (answered->is_object()) {
        if (auto found = answered->find("viewers"); found != answered->end() && found->is_number_unsigned())
            viewers = found->get<std::uint64_t>();
    }
    return Value { { "viewers", viewers } };
}

Result<ObsStatus> pair_command(const std::shared_ptr<Obs>& obs, std::optional<bool> renew)
{
    return guarded(kNetwork, [&] { return pair(*obs, renew.value_or(false), true); });
}

Result<ObsStatus> configure_command(const std::shared_ptr<Obs>& obs, const Value& options)
{
    return guarded(kSave, [&] { return configure(*obs, options); });
}

Result<Value> preview_command(const std::shared_ptr<Obs>& obs)
{
    return guarded(kNetwork, [&] { return preview(*obs); });
}

Result<ObsStatus> snapshot_command(const std::shared_ptr<Obs>& obs) { return status(*obs); }

Result<void> update_command(Obs& obs, const LootIds& loot, const Value& result)
{
    auto id = text_id(result);
    if (id ? id != loot.pending : loot.pending.has_value())
        return base::error_message(kResult);
    if (too_large(result))
        return base::error_message(kResult);
    queue_result(obs, result, "update");
    return {};
}

Result<std::string> share_command(Obs& obs, const LootIds& loot, const Value& result)
{
    if (too_large(result))
        return base::error_message(kResult);
    auto id = text_id(result);
    bool known = id
        && (id == loot.pending
            || std::find(loot.history.begin(), loot.history.end(), *id) != loot.history.end());
    if (!known)
        return base::error_message(kResult);
    return guarded(kNetwork, [&] { return share(obs, result); });
}

}
