#include "scanner/state.h"

#include "base/clock.h"

#include <algorithm>

namespace scanner {

namespace {

    std::atomic<std::uint64_t> g_scan_ids { 1 };

    std::string card_name(const View& view)
    {
        return view.candidates.empty() ? "Search" : view.candidates[0].name;
    }

    void drop_tags_of(Inner& inner, std::uint64_t id)
    {
        std::erase_if(inner.tags, [id](const Tag& tag) { return tag.scanId == id; });
    }

}

std::uint64_t next_scan_id() { return g_scan_ids.fetch_add(1, std::memory_order_relaxed); }

std::string saved_key(std::uint64_t id) { return std::string(kSavedPrefix) + std::to_string(id); }

std::uint64_t card_deadline(std::uint64_t now, std::uint64_t elapsed, std::uint64_t lifetime, bool pinned)
{
    if (pinned || lifetime == 0)
        return 0;
    return now + (lifetime > elapsed ? lifetime - elapsed : 0);
}

bool card_visible(const Config& config, std::string_view status, bool focus_visible)
{
    return config.enabled && focus_visible && status != kIdle && (status == kSelecting || config.showCard);
}

FocusDecision FocusContinuity::observe(FocusKind kind, MonoClock::time_point now)
{
    if (kind == FocusKind::Related) {
        outside_since.reset();
        last_related = true;
        return { true, false };
    }
    if (!outside_since)
        outside_since = now;
    auto elapsed = std::max(now - *outside_since, MonoClock::duration::zero());
    if (kind == FocusKind::External)
        last_related = false;
    FocusDecision decision;
    decision.visible = kind == FocusKind::Unknown && last_related && elapsed < kUnknownGrace;
    decision.abandoned = kind == FocusKind::External && elapsed >= kLeaveAfter;
    return decision;
}

void stash_current(Inner& inner)
{
    if (!inner.view.pinned)
        return;
    SavedCard saved { inner.view, inner.started, inner.window };
    saved.view.pinnedCards.clear();
    inner.cards.insert_or_assign(saved_key(inner.view.id), std::move(saved));
}

Released release_current(Inner& inner)
{
    inner.hover_target.reset();
    drop_tags_of(inner, inner.view.id);
    inner.frame.reset();
    inner.hover_paused_at.reset();
    inner.located = false;

    auto newest
        = std::ranges::max_element(inner.cards, {}, [](const auto& entry) { return entry.second.view.id; });
    if (newest != inner.cards.end()) {
        SavedCard card = std::move(newest->second);
        inner.cards.erase(newest);
        inner.view = std::move(card.view);
        inner.started = card.started;
        inner.window = card.window;
        return { inner.window, true };
    }
    inner.view.id = next_scan_id();
    inner.view.pinned = false;
    inner.view.status = kIdle;
    inner.view.feedback.reset();
    return { inner.window, false };
}

void apply_config(Inner& inner, Config config)
{
    ++inner.config_revision;
    inner.cards.clear();
    inner.tags.clear();
    inner.tags_shown = false;
    auto& view = inner.view;
    view.id = next_scan_id();
    view.config = std::move(config);
    view.status = kIdle;
    view.pinned = false;
    view.pinnedCards.clear();
    view.feedback.reset();
    view.candidates.clear();
    view.error.reset();
    inner.frame.reset();
    inner.located = false;
    inner.hover_target.reset();
    inner.hover_paused_at.reset();
    inner.suppressed_releases.clear();
}

View snapshot_of(const Inner& inner)
{
    View view = inner.view;
    std::vector<PinnedCard> pinned;
    for (const auto& [key, card] : inner.cards)
        pinned.push_back({ card.view.id, card_name(card.view) });
    if (inner.view.pinned)
        pinned.push_back({ inner.view.id, card_name(inner.view) });
    std::ranges::stable_sort(pinned, {}, &PinnedCard::id);
    view.pinnedCards = std::move(pinned);
    return view;
}

TagView tag_view_of(const Inner& inner, std::uint64_t now_ms)
{
    TagView view;
    view.config = inner.view.config;
    if (view.config.enabled && view.config.showPriceTags) {
        for (const auto& tag : inner.tags) {
            if (tag.pinned || tag.expiresAt == 0 || tag.expiresAt > now_ms)
                view.tags.push_back(tag);
        }
    }
    view.width = inner.rect.width;
    view.height = inner.rect.height;
    view.language = inner.view.language;
    return view;
}

}
