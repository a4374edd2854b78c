// The bodies of the scanner commands that change the card state.

#include "base/atomic_file.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "scanner/catalog.h"
#include "scanner/scanner.h"

#include <algorithm>
#include <cctype>

namespace scanner {

namespace {

    constexpr std::string_view kWaitForScan = "Wait for the scan to finish.";
    constexpr std::string_view kPinnedGone = "Pinned result is no longer available.";
    constexpr std::string_view kChooseItem = "Choose an item from the list.";
    constexpr std::string_view kTooManyPinned = "Close a pinned result before pinning another.";
    constexpr std::string_view kNoFeedback = "Feedback is unavailable for this result.";
    constexpr std::string_view kFeedbackSent = "Feedback already sent.";

    std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

    bool shows_results(std::string_view status) { return status == kResult || status == kSearch; }

    bool item_id_form(std::string_view item)
    {
        return item.size() == 24 && std::ranges::all_of(item, [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        });
    }

}

Result<View> Scanner::save(const shell::AppHandle& app, const engine::Shared& engine, Config config) const
{
    config.native_defaults();
    {
        auto locked = engine->lock();
        if (!locked)
            return fail(kSettingsUnavailable);
        TRY(config.validate((*locked)->settings, (*locked)->stop_shortcut));
    }
    if (config.enabled) {
        TRY(m_services->start_input());
    }
    TRY(base::write_file_atomically(
        m_file, to_json(config), base::kept::scanner_config.temporary_extension()));
    if (config.enabled)
        warm_recognition(app);
    {
        auto inner = m_inner->lock();
        if (!inner)
            return fail(kSettingsUnavailable);
        apply_config(**inner, config);
    }
    (void)m_services->events();
    for (const char* label : { "scanner", "scanner-tags" }) {
        if (auto window = app.get_window(label))
            (void)window->hide();
    }
    emit_tags(app);
    emit(app);
    return snapshot();
}

Result<void> Scanner::activate(const shell::AppHandle& app, std::uint64_t id) const
{
    {
        auto inner = m_inner->lock();
        if (!inner)
            return fail(kScannerUnavailable);
        auto& state = **inner;
        if (state.view.id == id)
            return {};
        if (state.view.status == kAnalyzing || state.view.status == kSelecting)
            return fail(kWaitForScan);
        auto found = std::ranges::find_if(
            state.cards, [id](const auto& entry) { return entry.second.view.id == id; });
        if (found == state.cards.end())
            return fail(kPinnedGone);
        SavedCard card = std::move(found->second);
        state.cards.erase(found);
        if (state.view.pinned) {
            stash_current(state);
        } else {
            auto old = state.view.id;
            std::erase_if(state.tags, [old](const Tag& tag) { return tag.scanId == old; });
        }
        state.view = std::move(card.view);
        state.started = card.started;
        state.window = card.window;
        state.hover_paused_at.reset();
        state.frame.reset();
        state.located = false;
    }
    emit(app);
    emit_tags(app);
    return {};
}

Result<void> Scanner::choose(const shell::AppHandle& app, std::uint64_t id, std::uint64_t index) const
{
    Candidate chosen;
    {
        auto inner = m_inner->lock_taking_over();
        if (inner->view.id != id)
            return fail(kNewScan);
        if (index >= inner->view.candidates.size())
            return fail(kChooseItem);
        chosen = inner->view.candidates[index];
    }
    annotate(app, id, std::move(chosen), true);
    return {};
}

Result<Candidate> Scanner::lookup(
    const shell::AppHandle& app, std::uint64_t id, const std::string& item) const
{
    if (!item_id_form(item))
        return fail(kChooseItem);
    std::string mode;
    {
        auto inner = m_inner->lock();
        if (!inner)
            return fail(kScannerUnavailable);
        if ((*inner)->view.id != id || !shows_results((*inner)->view.status))
            return fail(kNewScan);
        mode = (*inner)->view.mode;
    }
    auto name = catalog_name(item);
    if (!name)
        return fail(kChooseItem);
    auto set = m_services->quotes(app, mode, { item });
    std::optional<market::Quote> quote;
    if (auto found = std::ranges::find(set.quotes, item, &market::Quote::id); found != set.quotes.end())
        quote = *found;
    if (!is_current(id))
        return fail(kNewScan);
    {
        auto inner = m_inner->lock_taking_over();
        inner->located = false;
        inner->view.feedback.reset();
        std::erase_if(inner->tags, [id](const Tag& tag) { return tag.scanId == id; });
    }
    Candidate candidate { item, *name, 1.0, "manual", std::move(quote) };
    annotate(app, id, candidate, true);
    return candidate;
}

Result<void> Scanner::pin(const shell::AppHandle& app, std::uint64_t id, bool pinned) const
{
    {
        auto inner = m_inner->lock();
        if (!inner)
            return fail(kScannerUnavailable);
        auto& state = **inner;
        if (state.view.id != id || !shows_results(state.view.status))
            return fail(kWaitForScan);
        if (pinned && state.cards.size() >= kMaxSavedCards)
            return fail(kTooManyPinned);
        state.view.pinned = pinned;
        state.started = MonoClock::now();
        state.hover_paused_at.reset();
        for (auto& tag : state.tags) {
            if (tag.scanId == id) {
                tag.pinned = pinned;
                tag.expiresAt = 0;
            }
        }
    }
    emit(app);
    emit_tags(app);
    return {};
}

Result<void> Scanner::search_started(const shell::AppHandle& app, std::uint64_t id) const
{
    {
        auto inner = m_inner->lock();
        if (!inner)
            return fail(kScannerUnavailable);
        if ((*inner)->view.id != id)
            return fail(kNewScan);
        std::erase_if((*inner)->tags, [id](const Tag& tag) { return tag.scanId == id; });
        (*inner)->located = false;
        (*inner)->view.feedback.reset();
    }
    emit_tags(app);
    return {};
}

Result<View> Scanner::clear_history(const shell::AppHandle& app) const
{
    {
        auto inner = m_inner->lock();
        if (!inner)
            return fail(kScannerUnavailable);
        (*inner)->view.history.clear();
    }
    emit(app);
    emit_tags(app);
    return snapshot();
}

Result<base::json::Value> Scanner::feedback_submit(
    const shell::AppHandle& app, std::uint64_t id, const std::string& outcome) const
{
    Feedback offer;
    {
        auto inner = m_inner->lock();
        if (!inner)
            return fail(kScannerUnavailable);
        const auto& view = (*inner)->view;
        if (view.id != id || view.status != kResult)
            return fail(kNewScan);
        if (!view.feedback)
            return fail(kNoFeedback);
        if (view.feedback->submitted || (*inner)->feedback_sending.contains(view.feedback->id))
            return fail(kFeedbackSent);
        offer = *view.feedback;
        (*inner)->feedback_sending.insert(offer.id);
    }
    struct Sending {
        const Scanner& scanner;
        const std::string& id;
        ~Sending() { scanner.m_inner->lock_taking_over()->feedback_sending.erase(id); }
    } sending { *this, offer.id };
    auto answer = review()->upload(offer, outcome);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    {
        // The report is at the service by now, but a half-changed card is not marked.
        auto inner = m_inner->lock();
        if (!inner)
            return fail(kScannerUnavailable);
        auto& view = (*inner)->view;
        if (view.id == id && view.feedback && view.feedback->id == offer.id)
            view.feedback->submitted = true;
        for (auto& [key, card] : (*inner)->cards) {
            if (card.view.feedback && card.view.feedback->id == offer.id)
                card.view.feedback->submitted = true;
        }
    }
    (void)app.emit("scanner-feedback-quota", *answer);
    return answer;
}

}
