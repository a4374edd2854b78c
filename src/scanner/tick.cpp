// The scanner's per-pass step on the runtime thread: input edges into scans, the card and label
// windows kept in line with focus, pointer, Escape and time.

#include "base/clock.h"
#include "base/thread_name.h"
#include "platform/game_window.h"
#include "scanner/scanner.h"
#include "window_lifecycle/window_lifecycle.h"

#include <algorithm>
#include <set>
#include <thread>

namespace scanner {

namespace {

    constexpr auto kSelectingLife = std::chrono::seconds(45);
    constexpr auto kReleaseLimit = std::chrono::milliseconds(500);
    constexpr std::uint16_t kEscape = 27;

    bool visible(const std::optional<shell::Window>& window)
    {
        if (!window)
            return false;
        auto shown = window->is_visible();
        return shown && *shown;
    }

    bool active_status(std::string_view status)
    {
        return status == kAnalyzing || status == kResult || status == kSearch;
    }

    bool mouse_press(const scanner_input::Event& event)
    {
        return event.down && scanner_input::mouse(event.key);
    }

    std::uint64_t whole_ms(MonoClock::duration duration)
    {
        auto count = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
        return count < 0 ? 0 : static_cast<std::uint64_t>(count);
    }

}

bool inspection_event(const Config& config, const scanner_input::Event& event, const platform::KeyState& keys)
{
    if (!config.inspectionClick || event.key != 1)
        return false;
    auto binding = scanner_input::pointer(config.pointerKey, config.pointerActivation);
    return !binding || !binding->matches(event, keys);
}

bool Scanner::tick_disabled(const shell::AppHandle& app, const Config& config) const
{
    const auto& services = *m_services;
    if (config.enabled && (config.showCard || config.showPriceTags)
        && services.feature_enabled("itemScanner"))
        return false;
    (void)services.events();
    bool reset = false;
    {
        auto inner = m_inner->lock_taking_over();
        if (inner->view.status != kIdle || !inner->tags.empty() || !inner->cards.empty()) {
            apply_config(*inner, inner->view.config);
            reset = true;
        }
    }
    for (const char* label : { "scanner", "scanner-tags" }) {
        auto window = app.get_window(label);
        if (visible(window))
            (void)window->hide();
    }
    if (reset) {
        emit_tags(app);
        emit(app);
    }
    return true;
}

void Scanner::tick(const shell::AppHandle& app) const
{
    const auto& services = *m_services;
    auto& desktop = *services.desktop;
    Config config = this->config();
    if (tick_disabled(app, config))
        return;

    auto events = services.events();
    if (events.empty() && !has_active_results()) {
        bool was_shown = std::exchange(m_inner->lock_taking_over()->tags_shown, false);
        if (was_shown) {
            if (auto tags = app.get_window("scanner-tags"))
                (void)tags->hide();
        }
        return;
    }

    const std::uint8_t buttons = platform::scanner_mouse_buttons(desktop);

    // Focus context.
    auto card = app.get_window("scanner");
    auto tags_window = app.get_window("scanner-tags");
    std::optional<platform::WindowHandle> card_handle;
    std::optional<platform::WindowHandle> tags_handle;
    if (card)
        card_handle = window_lifecycle::ShellWindow(*card).native_handle();
    if (tags_window)
        tags_handle = window_lifecycle::ShellWindow(*tags_window).native_handle();
    auto foreground = platform::foreground_root(desktop);
    FocusDecision focus;
    std::string status;
    {
        auto inner = m_inner->lock_taking_over();
        FocusKind kind = FocusKind::Unknown;
        if (foreground) {
            bool related = (inner->window && *foreground == inner->window)
                || (card_handle && *foreground == *card_handle)
                || (tags_handle && *foreground == *tags_handle)
                || std::ranges::any_of(inner->cards, [&](const auto& entry) {
                       return entry.second.window && entry.second.window == *foreground;
                   });
            kind = related ? FocusKind::Related : FocusKind::External;
        }
        if (kind == FocusKind::External)
            inner->hover_target.reset();
        focus = inner->focus.observe(kind, services.now());
        status = inner->view.status;
    }

    // Card visibility.
    bool wanted = card_visible(config, status, focus.visible);
    if (wanted && !card) {
        place(app);
        card = app.get_window("scanner");
        if (card)
            card_handle = window_lifecycle::ShellWindow(*card).native_handle();
    }
    bool card_shown = visible(card);
    if (card && card_shown != wanted) {
        (void)(wanted ? card->show() : card->hide());
        card_shown = wanted;
    }

    // Button edges.
    std::uint8_t previous = 0;
    bool pinned = false;
    {
        auto inner = m_inner->lock_taking_over();
        previous = std::exchange(inner->mouse_buttons, buttons);
        status = inner->view.status;
        pinned = inner->view.pinned;
    }

    // A press outside the card closes an unpinned result.
    if (card && active_status(status) && !pinned) {
        window_lifecycle::ShellWindow shell_card(*card);
        bool went_down = (buttons & ~previous) != 0;
        bool outside = (went_down && platform::pointer_outside(shell_card, desktop))
            || std::ranges::any_of(events, [&](const scanner_input::Event& event) {
                   return mouse_press(event)
                       && platform::screen_point_outside(shell_card, event.point, desktop);
               });
        if (outside) {
            close_card(app);
            card_shown = visible(card);
        }
    }

    // Hover activation, once per pointer entry; skipped while a button is down.
    if (buttons == 0) {
        std::string now_status;
        platform::WindowHandle game;
        {
            auto inner = m_inner->lock_taking_over();
            now_status = inner->view.status;
            game = inner->window;
        }
        bool first_entry = false;
        std::optional<window_lifecycle::ShellWindow> shell_card;
        if (card && card_handle && active_status(now_status) && card_shown) {
            shell_card.emplace(*card);
            if (!platform::pointer_targets_window(*shell_card, desktop))
                shell_card.reset();
        }
        {
            auto inner = m_inner->lock_taking_over();
            if (shell_card) {
                first_entry = inner->hover_target != card_handle;
                inner->hover_target = card_handle;
            } else {
                inner->hover_target.reset();
            }
        }
        if (first_entry) {
            auto in_front = platform::foreground_game(desktop);
            if (desktop.foreground_window() != *card_handle && in_front && in_front->window == game)
                platform::activate_scanner_hover(*shell_card, game, true, desktop);
        }
    }

    // Escape.
    bool escape = services.keys->key_down(kEscape);
    bool cancel = false;
    {
        auto inner = m_inner->lock_taking_over();
        cancel = escape && !inner->escape_down && (inner->view.status != kIdle || !inner->tags.empty());
        inner->escape_down = escape;
    }
    if (cancel) {
        bool card_front = card && platform::window_focused(window_lifecycle::ShellWindow(*card), desktop);
        if (card_front || platform::foreground_game(desktop))
            dismiss(app);
    }

    // Expiry and abandonment.
    bool hovered
        = card && visible(card) && !platform::pointer_outside(window_lifecycle::ShellWindow(*card), desktop);
    bool expired = false;
    bool abandoned = false;
    bool overdue = false;
    {
        auto inner = m_inner->lock_taking_over();
        auto& state = *inner;
        const auto now = services.now();
        const auto& view = state.view;
        bool active = view.status != kIdle;
        MonoClock::duration limit = view.status == kSelecting ? MonoClock::duration(kSelectingLife)
            : view.status == kAnalyzing                       ? MonoClock::duration(services.analyzing_life)
                                        : MonoClock::duration(std::chrono::seconds(view.config.duration));
        if ((view.status == kResult || view.status == kSearch) && !view.pinned) {
            if (hovered) {
                if (!state.hover_paused_at)
                    state.hover_paused_at = now;
            } else if (state.hover_paused_at) {
                state.started += now - *state.hover_paused_at;
                state.hover_paused_at.reset();
            }
        } else {
            state.hover_paused_at.reset();
        }
        auto elapsed = state.hover_paused_at.value_or(now) - state.started;
        expired = active && !view.pinned && limit > MonoClock::duration::zero() && elapsed > limit;
        abandoned = active && !view.pinned && focus.abandoned;
        // A scan that is still analyzing has its answer overdue: the engine's start or reply
        // failed or stalls. The card says so rather than vanishing, and an answer that comes
        // after all still replaces the text.
        if (expired && !abandoned && view.status == kAnalyzing) {
            overdue = true;
            state.view.status = kResult;
            state.view.error = std::string(kCouldNotStart);
            state.located = false;
            state.started = now;
        }
    }
    if (abandoned)
        dismiss(app);
    else if (overdue)
        emit(app);
    else if (expired)
        close_card(app);

    dispatch(app, std::move(events), escape);
    tick_tags(app, focus.visible);
}

void Scanner::dispatch(
    const shell::AppHandle& app, std::vector<scanner_input::Event> events, bool escape) const
{
    if (events.empty())
        return;
    const auto& services = *m_services;
    auto& desktop = *services.desktop;
    const auto& keys = *services.keys;
    View view = snapshot();
    const Config& config = view.config;
    auto game = platform::foreground_game(desktop);
    auto card = app.get_window("scanner");
    bool card_shown = visible(card);
    const auto now = services.now();

    for (const auto& event : events) {
        if (event.down) {
            std::erase(m_inner->lock_taking_over()->suppressed_releases, event.key);
            continue;
        }
        if (now - event.at > kReleaseLimit)
            continue;
        {
            auto inner = m_inner->lock_taking_over();
            auto& suppressed = inner->suppressed_releases;
            if (auto found = std::ranges::find(suppressed, event.key); found != suppressed.end()) {
                suppressed.erase(found);
                continue;
            }
        }
        if (!config.enabled || escape || !game || game->window != event.window)
            continue;
        if (scanner_input::mouse(event.key)) {
            if (event.dragged || view.status == kSelecting)
                continue;
            if (card_shown
                && !platform::screen_point_outside(
                    window_lifecycle::ShellWindow(*card), event.point, desktop))
                continue;
        }

        enum class Action { icon, search };
        struct Candidate {
            std::size_t keys;
            Action action;
            scanner_input::Binding binding;
        };
        std::vector<Candidate> actions;
        if (auto pointer = scanner_input::pointer(config.pointerKey, config.pointerActivation);
            pointer && config.iconScan && pointer->matches(event, keys))
            actions.push_back({ pointer->len(), Action::icon, *pointer });
        if (auto search = scanner_input::parse(config.searchKey); search && search->matches(event, keys))
            actions.push_back({ search->len(), Action::search, *search });
        std::ranges::stable_sort(actions, std::greater {}, &Candidate::keys);

        if (!actions.empty()) {
            const auto& chosen = actions.front();
            {
                auto inner = m_inner->lock_taking_over();
                auto& suppressed = inner->suppressed_releases;
                for (auto code : chosen.binding.codes(event, keys)) {
                    if (code != event.key && std::ranges::find(suppressed, code) == suppressed.end())
                        suppressed.push_back(code);
                }
            }
            if (chosen.action == Action::search) {
                (void)open_search(app);
            } else if (bool expected = false; probe_busy().compare_exchange_strong(expected, true)) {
                start_capture(app, event, "icon");
            } else if (review()->enabled()) {
                auto trigger = base::json::Value { { "key", event.key }, { "held", event.held },
                    { "ageMs", whole_ms(services.now() - event.at) } };
                if (auto id = review()->begin(
                        app, config.pointerKeyLabel, view.mode, base::json::to_value(config), trigger))
                    review()->finish(*id,
                        { { "state", "skipped" }, { "stage", "capture_busy" }, { "error", kCaptureBusy } });
            }
            return;
        }
        if (inspection_event(config, event, keys)) {
            if (bool expected = false; probe_busy().compare_exchange_strong(expected, true))
                start_capture(app, event, "inspection");
        }
    }
}

void Scanner::start_capture(
    const shell::AppHandle& app, const scanner_input::Event& event, std::string method) const
{
    try {
        std::thread([self = *this, app, event, method = std::move(method)] {
            base::name_this_thread("scan-capture");
            auto started = self.begin(app, event, method);
            if (!started && method == "icon") {
                self.inner().lock_taking_over()->view.error = started.error();
                self.emit(app);
            }
            self.probe_busy().store(false);
        }).detach();
    } catch (const std::system_error&) {
        probe_busy().store(false);
    }
}

void Scanner::tick_tags(const shell::AppHandle& app, bool focus_visible) const
{
    bool show = false;
    bool was_shown = false;
    bool changed = false;
    platform::GameRect rect;
    {
        auto inner = m_inner->lock_taking_over();
        auto& state = *inner;
        const auto& view = state.view;
        const auto now = base::now_ms();
        auto elapsed = whole_ms(state.hover_paused_at.value_or(m_services->now()) - state.started);
        std::uint64_t lifetime = std::uint64_t { view.config.duration } * 1000;
        bool showing = view.status == kResult || view.status == kSearch;
        std::set<std::uint64_t> saved;
        for (const auto& entry : state.cards)
            saved.insert(entry.second.view.id);
        for (auto& tag : state.tags) {
            if (tag.scanId == view.id && showing) {
                tag.pinned = view.pinned;
                tag.expiresAt = card_deadline(now, elapsed, lifetime, view.pinned);
            } else if (saved.contains(tag.scanId)) {
                tag.pinned = true;
                tag.expiresAt = 0;
            }
        }
        auto before = state.tags.size();
        std::erase_if(state.tags,
            [now](const Tag& tag) { return !tag.pinned && tag.expiresAt != 0 && tag.expiresAt <= now; });
        changed = state.tags.size() < before;
        show = view.config.enabled && view.config.showPriceTags && view.status != kSelecting
            && !state.tags.empty() && focus_visible;
        was_shown = state.tags_shown;
        rect = state.rect;
    }
    std::optional<shell::Window> window;
    if (show) {
        if (auto ensured = window_lifecycle::ensure(app, "scanner-tags"))
            window = *ensured;
    } else {
        window = app.get_window("scanner-tags");
    }
    if (window) {
        if (show && !was_shown) {
            (void)window->set_size(shell::PhysicalSize { static_cast<std::uint32_t>(std::max(rect.width, 1)),
                static_cast<std::uint32_t>(std::max(rect.height, 1)) });
            (void)window->set_position(shell::PhysicalPosition { rect.x, rect.y });
            (void)cut_tags_window(app);
            (void)window->show();
            (void)window_lifecycle::harden_overlay(*window);
        } else if (!show && was_shown) {
            (void)window->hide();
        }
        if (show && (!was_shown || changed)) {
            if (auto card = app.get_window("scanner")) {
                window_lifecycle::ShellWindow tags(*window);
                window_lifecycle::ShellWindow shell_card(*card);
                const platform::AppWindow* cards[] = { &shell_card };
                platform::overlay_below_cards(tags, cards, *m_services->desktop);
            }
        }
    }
    m_inner->lock_taking_over()->tags_shown = show;
    if (changed || (show && !was_shown))
        emit_tags(app);
}

}
