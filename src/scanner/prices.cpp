// The price refresh: on "market-prices" the cards and labels of that game mode take the new quotes.

#include "scanner/scanner.h"

#include <algorithm>

namespace scanner {

namespace {

    const market::Quote* quote_for(const market::QuoteSet& set, std::string_view id)
    {
        auto found = std::ranges::find(set.quotes, id, &market::Quote::id);
        return found == set.quotes.end() ? nullptr : &*found;
    }

    // A candidate without a quote in the set keeps the one it had.
    void reprice(Candidate& candidate, const market::QuoteSet& set)
    {
        if (const auto* quote = quote_for(set, candidate.id))
            candidate.quote = *quote;
    }

    std::vector<std::string> ids_of(const std::vector<Candidate>& candidates)
    {
        std::vector<std::string> ids;
        for (const auto& candidate : candidates)
            ids.push_back(candidate.id);
        return ids;
    }

}

void Scanner::refresh_prices(const shell::AppHandle& app, const std::string& payload_json) const
{
    auto payload = base::json::Value::parse(payload_json, nullptr, false);
    if (payload.is_discarded() || !payload.is_object())
        return;
    auto mode_member = payload.find("mode");
    if (mode_member == payload.end() || !mode_member->is_string())
        return;
    const std::string mode = mode_member->get<std::string>();
    const auto& services = *m_services;

    std::vector<std::pair<std::string, View>> saved;
    {
        auto inner = m_inner->lock_taking_over();
        for (const auto& [key, card] : inner->cards) {
            if (card.view.mode == mode)
                saved.emplace_back(key, card.view);
        }
    }
    for (const auto& [key, view] : saved) {
        auto set = services.quotes(app, mode, ids_of(view.candidates));
        auto inner = m_inner->lock_taking_over();
        auto found = inner->cards.find(key);
        if (found == inner->cards.end())
            continue;
        for (auto& candidate : found->second.view.candidates)
            reprice(candidate, set);
        for (auto& tag : inner->tags) {
            if (tag.scanId == view.id)
                reprice(tag.item, set);
        }
    }
    emit_tags(app);

    std::uint64_t id = 0;
    std::vector<std::string> ids;
    {
        auto inner = m_inner->lock_taking_over();
        const auto& view = inner->view;
        if (view.mode != mode || (view.status == kIdle && inner->tags.empty()))
            return;
        id = view.id;
        ids = ids_of(view.candidates);
        for (const auto& tag : inner->tags) {
            if (tag.mode == mode)
                ids.push_back(tag.item.id);
        }
    }
    auto set = services.quotes(app, mode, ids);
    PriceUpdate update;
    {
        auto inner = m_inner->lock_taking_over();
        auto& view = inner->view;
        if (view.id != id || view.mode != mode)
            return;
        for (auto& candidate : view.candidates)
            reprice(candidate, set);
        for (auto& tag : inner->tags) {
            if (tag.mode == mode)
                reprice(tag.item, set);
        }
        view.fetchedAt = set.fetched_at;
        view.stale = set.stale;
        update = { id, mode, set.fetched_at, set.stale, view.candidates };
    }
    (void)app.emit_to("scanner", "scanner-prices", shell::RawJson { base::json::to_text(update) });
    emit_tags(app);
}

shell::ListenerId subscribe_prices(const shell::AppHandle& app)
{
    return app.listen("market-prices", [app](const shell::Event& event) {
        if (event.source != shell::EventSource::backend)
            return;
        if (auto scanner = app.try_state<Scanner>())
            scanner->refresh_prices(app, event.payload_json);
    });
}

}
