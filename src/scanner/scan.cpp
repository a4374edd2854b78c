// Scan start, area selection, recognition and the recording of an item on the card.

#include "base/clock.h"
#include "base/result.h"
#include "base/thread_name.h"
#include "platform/game_window.h"
#include "scanner/catalog.h"
#include "scanner/scanner.h"
#include "scanner/trace.h"
#include "window_lifecycle/window_lifecycle.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace scanner {

namespace {

    constexpr std::string_view kUnavailable = "This feature is temporarily unavailable.";
    constexpr auto kSourceLimit = std::chrono::seconds(2);

    std::unexpected<std::string> scan_fail(std::string_view text)
    {
        return std::unexpected(std::string(text));
    }

    using Json = base::json::Value;

    struct Recognition {
        std::vector<Candidate> candidates;
        std::optional<std::array<std::uint32_t, 4>> bounds;
    };

    std::optional<std::pair<std::string, std::string>> settings_language_mode(const shell::AppHandle& app)
    {
        return engine::read_settings(
            app.try_state<base::Guarded<engine::Engine>>(), [](const model::Settings& settings) {
                return std::pair { settings.language, settings.gameMode };
            });
    }

    Json trigger_of(const scanner_input::Event& event)
    {
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - event.at).count();
        return { { "key", event.key }, { "held", event.held }, { "ageMs", std::max<std::int64_t>(age, 0) } };
    }

    bool scan_shows_results(std::string_view status) { return status == kResult || status == kSearch; }

    platform::Point search_anchor(const platform::Desktop& desktop, const platform::GameRect& rect)
    {
        auto cursor = desktop.cursor_position();
        if (!cursor)
            return { rect.width / 2, rect.height / 2 };
        auto clamp = [](std::int64_t value, std::int32_t size) {
            return static_cast<std::int32_t>(size <= 0 ? 0 : std::clamp<std::int64_t>(value, 0, size - 1));
        };
        return { clamp(static_cast<std::int64_t>(cursor->x) - rect.x, rect.width),
            clamp(static_cast<std::int64_t>(cursor->y) - rect.y, rect.height) };
    }

    Result<Recognition> recognize(const Services& services, const Frame& frame, const Config& config,
        const std::function<bool()>& is_current)
    {
        if (!is_current()) {
            review_finish(frame, { { "state", "cancelled" }, { "stage", "superseded" } });
            return scan_fail(kNewScan);
        }
        std::string_view kind = frame.method == "inspection" ? "name" : "icon";
        auto stats = frame_stats(frame);
        scanner_trace(frame,
            { { "pipeline", 6 }, { "engine", kEngineName }, { "stage", "recognizing" },
                { "capture", stats } });
        Result<scanner_worker::Reply> reply = frame.inspection_result
            ? Result<scanner_worker::Reply>(*frame.inspection_result)
            : services.scan(frame.pixels, frame.width, frame.height, frame.cursor, kind,
                largest_icon_extent(), config.rotateIcons, config.cacheIcons, is_current);
        if (!reply && reply.error() == scanner_worker::kSuperseded) {
            review_finish(frame, { { "state", "cancelled" }, { "stage", "superseded" } });
            return scan_fail(kNewScan);
        }
        if (reply) {
            std::optional<std::string> name = reply->id ? catalog_name(*reply->id) : std::nullopt;
            Json outcome { { "state", !reply->ok ? "error" : (reply->matched ? "matched" : "not_found") },
                { "superseded", !is_current() }, { "itemId", reply->id ? Json(*reply->id) : Json() },
                { "itemName", name ? Json(*name) : Json() }, { "confidence", reply->confidence },
                { "engine", scanner_worker::to_document(*reply) } };
            review_finish(frame, outcome);
        } else {
            review_finish(
                frame, { { "state", "error" }, { "stage", "engine_error" }, { "error", reply.error() } });
        }
        if (!is_current())
            return scan_fail(kNewScan);
        if (!reply) {
            scanner_trace(frame,
                { { "pipeline", 6 }, { "engine", kEngineName }, { "stage", "engine_error" },
                    { "error", reply.error() } });
            return scan_fail(kCouldNotStart);
        }
        scanner_trace(frame,
            { { "pipeline", 6 }, { "engine", kEngineName }, { "revision", kEngineRevision },
                { "stage", reply->stage ? Json(*reply->stage) : Json() }, { "capture", stats },
                { "response", scanner_worker::to_document(*reply) } });
        if (!reply->ok)
            return scan_fail(kCouldNotStart);
        std::optional<std::string> name;
        if (reply->matched && reply->id)
            name = catalog_name(*reply->id);
        if (!name)
            return scan_fail(kNoReliableMatch);
        Recognition result;
        if (reply->bounds) {
            std::array<std::uint32_t, 4> bounds {};
            for (std::size_t i = 0; i < 4; ++i)
                bounds[i] = static_cast<std::uint32_t>(std::max((*reply->bounds)[i], 0));
            if (bounds[2] > bounds[0] && bounds[3] > bounds[1])
                result.bounds = bounds;
        }
        result.candidates.push_back(
            { *reply->id, *name, reply->confidence, reply->evidence.value_or("image"), std::nullopt });
        return result;
    }

    void give_quotes(std::vector<Candidate>& candidates, const market::QuoteSet& set)
    {
        for (auto& candidate : candidates) {
            auto found = std::ranges::find(set.quotes, candidate.id, &market::Quote::id);
            candidate.quote = found == set.quotes.end() ? std::nullopt : std::optional<market::Quote>(*found);
        }
    }

}

std::array<double, 4> pointer_area(std::size_t width, std::size_t height, std::array<std::size_t, 2> cursor)
{
    if (width == 0 || height == 0)
        return { 0, 0, 0, 0 };
    std::size_t size = std::clamp<std::size_t>(height / 17, 32, 140);
    std::size_t x = cursor[0] > size / 2 ? cursor[0] - size / 2 : 0;
    std::size_t y = cursor[1] > size / 2 ? cursor[1] - size / 2 : 0;
    x = std::min(x, width);
    y = std::min(y, height);
    auto w = static_cast<double>(width);
    auto h = static_cast<double>(height);
    return { static_cast<double>(x) / w, static_cast<double>(y) / h,
        static_cast<double>(std::min(size, width - x)) / w,
        static_cast<double>(std::min(size, height - y)) / h };
}

Result<void> Scanner::begin(
    const shell::AppHandle& app, const scanner_input::Event& source, std::string method) const
{
    const auto& services = *m_services;
    if (!services.feature_enabled("itemScanner"))
        return scan_fail(kUnavailable);
    Config config;
    std::uint64_t revision = 0;
    std::uint64_t original_id = 0;
    std::string mode;
    {
        auto inner = m_inner->lock();
        if (!inner)
            return scan_fail(kScannerUnavailable);
        config = (*inner)->view.config;
        if (method.empty())
            method = config.method;
        bool inspection = method == "inspection";
        if (!config.enabled || (!config.showCard && !config.showPriceTags)
            || (!inspection && !config.iconScan) || (inspection && !config.inspectionClick))
            return {};
        revision = (*inner)->config_revision;
        original_id = (*inner)->view.id;
        mode = (*inner)->view.mode;
    }
    const bool inspection = method == "inspection";

    std::optional<std::string> review_id;
    if (!inspection) {
        review_id = review()->begin(
            app, config.pointerKeyLabel, mode, base::json::to_value(config), trigger_of(source));
        if (!prepare_scan(app, revision)) {
            // A record once opened always gets its outcome.
            if (review_id)
                review()->finish(*review_id, { { "state", "cancelled" }, { "stage", "superseded" } });
            return {};
        }
    }

    if (auto tags = app.get_window("scanner-tags"))
        (void)tags->hide();
    {
        auto inner = m_inner->lock();
        if (!inner) {
            if (review_id)
                review()->finish(*review_id,
                    { { "state", "error" }, { "stage", "capture_error" }, { "error", kScannerUnavailable } });
            return scan_fail(kScannerUnavailable);
        }
        (*inner)->tags_shown = false;
    }

    std::this_thread::sleep_for(services.capture_delay);
    auto captured = services.capture(app, method, source.point);
    if (!captured) {
        if (review_id)
            review()->finish(*review_id,
                { { "state", "error" }, { "stage", "capture_error" }, { "error", captured.error() } });
        return std::unexpected(std::move(captured.error()));
    }
    Frame frame = std::move(*captured);
    frame.pointer = true;
    frame.review_id = review_id;

    if (source.window != frame.window || MonoClock::now() - source.at > kSourceLimit) {
        review_finish(frame, { { "state", "cancelled" }, { "stage", "source_changed" } });
        return {};
    }
    std::int64_t cx = static_cast<std::int64_t>(source.point.x) - frame.rect.x;
    std::int64_t cy = static_cast<std::int64_t>(source.point.y) - frame.rect.y;
    if (cx < 0 || cy < 0 || cx >= static_cast<std::int64_t>(frame.width)
        || cy >= static_cast<std::int64_t>(frame.height)) {
        review_finish(frame, { { "state", "cancelled" }, { "stage", "pointer_outside" } });
        return {};
    }
    frame.cursor = { static_cast<std::size_t>(cx), static_cast<std::size_t>(cy) };

    if (review_id) {
        ReviewImage image { *review_id, std::make_shared<const std::vector<std::uint8_t>>(frame.pixels),
            frame.width, frame.height, frame.cursor,
            scanner_worker::crop_bounds(
                frame.width, frame.height, frame.cursor, "icon", largest_icon_extent()),
            frame.mode };
        review()->image(app, std::move(image));
    }

    if (inspection) {
        auto reply = services.scan(frame.pixels, frame.width, frame.height, frame.cursor, "name",
            largest_icon_extent(), config.rotateIcons, config.cacheIcons,
            [&] { return is_current(original_id); });
        if (!reply) {
            scanner_trace(frame,
                { { "pipeline", 6 }, { "engine", kEngineName }, { "stage", "engine_error" },
                    { "error", reply.error() } });
            return {};
        }
        scanner_trace(frame,
            { { "pipeline", 6 }, { "engine", kEngineName }, { "stage", "inspection_probe" },
                { "response", scanner_worker::to_document(*reply) } });
        if (!reply->ok || (!reply->matched && reply->stage != "inspection_title"))
            return {};
        frame.inspection_result = *reply;
        auto game = platform::foreground_game(*services.desktop);
        if (!is_current(original_id) || !game || game->window != frame.window)
            return {};
        if (!prepare_scan(app, revision))
            return {};
    }

    TRY(window_lifecycle::ensure(app, "scanner"));
    auto settings = settings_language_mode(app);
    if (!settings)
        return scan_fail(kSettingsUnavailable);

    std::uint64_t id = 0;
    const auto width = frame.width;
    const auto height = frame.height;
    const auto cursor = frame.cursor;
    {
        auto inner = m_inner->lock();
        if (!inner)
            return scan_fail(kScannerUnavailable);
        auto& state = **inner;
        if (state.config_revision != revision || !state.view.config.enabled
            || !services.feature_enabled("itemScanner"))
            return {};
        stash_current(state);
        auto now = MonoClock::now();
        state.focus = {};
        state.focus.observe(FocusKind::Related, now);
        id = next_scan_id();
        auto& view = state.view;
        view.id = id;
        view.pinned = false;
        view.status = kSelecting;
        view.feedback.reset();
        view.mode = frame.mode;
        view.language = settings->first;
        view.candidates.clear();
        view.error.reset();
        view.width = static_cast<std::uint32_t>(width);
        view.height = static_cast<std::uint32_t>(height);
        state.started = now;
        state.hover_paused_at.reset();
        if (frame.rect != state.rect || frame.window != state.window) {
            state.tags.clear();
            state.cards.clear();
            state.tags_shown = false;
        }
        state.anchor = { static_cast<std::int32_t>(cursor[0]), static_cast<std::int32_t>(cursor[1]) };
        state.located = false;
        state.window = frame.window;
        state.rect = frame.rect;
        state.frame = std::move(frame);
    }
    return submit(app, id, pointer_area(width, height, cursor));
}

bool Scanner::prepare_scan(const shell::AppHandle& app, std::uint64_t revision) const
{
    {
        auto inner = m_inner->lock_taking_over();
        if (inner->config_revision != revision || !inner->view.config.enabled)
            return false;
        stash_current(*inner);
        auto old = inner->view.id;
        if (!inner->view.pinned)
            std::erase_if(inner->tags, [old](const Tag& tag) { return tag.scanId == old; });
        inner->view.id = next_scan_id();
        inner->view.pinned = false;
        inner->view.status = kIdle;
        inner->view.feedback.reset();
        inner->frame.reset();
    }
    if (auto card = app.get_window("scanner"))
        (void)card->hide();
    emit(app);
    return true;
}

Result<void> Scanner::submit(const shell::AppHandle& app, std::uint64_t id, std::array<double, 4> area) const
{
    for (double value : area) {
        if (!std::isfinite(value) || value < 0 || value > 1)
            return scan_fail(kSelectInsideGame);
    }
    Frame frame;
    Config config;
    {
        auto inner = m_inner->lock();
        if (!inner)
            return scan_fail(kScannerUnavailable);
        auto& state = **inner;
        if (state.view.id != id || state.view.status != kSelecting || !state.frame)
            return scan_fail(kNewScan);
        const auto width = static_cast<double>(state.frame->width);
        const auto height = static_cast<double>(state.frame->height);
        auto pixel = [](double value) {
            return value <= 0 ? std::uint32_t { 0 } : static_cast<std::uint32_t>(value);
        };
        auto left = pixel(std::floor(area[0] * width));
        auto top = pixel(std::floor(area[1] * height));
        auto right = pixel(std::min(std::ceil((area[0] + area[2]) * width), width));
        auto bottom = pixel(std::min(std::ceil((area[1] + area[3]) * height), height));
        if (right <= left + 7 || bottom <= top + 7)
            return scan_fail(kSelectLargerArea);
        frame = std::move(*state.frame);
        state.frame.reset();
        state.bounds = { left, top, right, bottom };
        state.view.status = kAnalyzing;
        state.started = MonoClock::now();
        state.hover_paused_at.reset();
        config = state.view.config;
    }
    place(app);
    bool show = config.enabled && config.showCard && is_current(id);
    auto card = app.get_window("scanner");
    if (show && card)
        (void)card->show();
    emit(app);
    emit_tags(app);
    if (card) {
        if (auto handle = window_lifecycle::ShellWindow(*card).native_handle())
            platform::restore_foreground(frame.window, *handle, *m_services->desktop);
        if (!show)
            (void)card->hide();
    }
    try {
        std::thread([self = *this, app, id, frame = std::move(frame)]() mutable {
            base::name_this_thread("recognition");
            self.recognition(app, id, std::move(frame));
        }).detach();
    } catch (const std::system_error&) {
        {
            auto inner = m_inner->lock_taking_over();
            if (inner->view.id == id) {
                inner->view.status = kResult;
                inner->view.error = std::string(kCouldNotStart);
            }
        }
        emit(app);
    }
    return {};
}

void Scanner::recognition(const shell::AppHandle& app, std::uint64_t id, Frame frame) const
{
    const auto& services = *m_services;
    Config config = this->config();
    auto current = [&] { return is_current(id); };
    auto recognised = recognize(services, frame, config, current);
    if (!current())
        return;
    std::vector<std::string> ids;
    if (recognised) {
        for (const auto& candidate : recognised->candidates)
            ids.push_back(candidate.id);
    }
    auto set = services.quotes(app, frame.mode, ids);
    std::optional<std::array<std::uint32_t, 4>> bounds = recognised ? recognised->bounds : std::nullopt;
    Json diagnostics;
    if (frame.diagnostics)
        diagnostics = *frame.diagnostics->read_taking_over();
    auto reviews = review();
    Json metadata { { "version", app.version() }, { "pipeline", 6 },
        { "sourceFingerprint", reviews->fingerprint() }, { "createdAt", base::now_ms() },
        { "mode", frame.mode }, { "shortcut", config.pointerKeyLabel },
        { "config", base::json::to_value(config) }, { "result", diagnostics } };
    auto offer = reviews->evidence(
        frame.pixels, frame.width, frame.height, frame.cursor, bounds, std::move(metadata));

    std::optional<Candidate> first;
    {
        auto inner = m_inner->lock_taking_over();
        auto& state = *inner;
        if (state.view.id != id)
            return;
        state.view.feedback = std::move(offer);
        state.view.status = kResult;
        state.started = MonoClock::now();
        state.hover_paused_at.reset();
        state.view.stale = set.stale;
        state.view.fetchedAt = set.fetched_at;
        if (recognised) {
            if (bounds) {
                state.bounds = *bounds;
                state.located = true;
            } else {
                state.located = false;
            }
            give_quotes(recognised->candidates, set);
            state.view.candidates = std::move(recognised->candidates);
            // The card may have said meanwhile that the answer was overdue.
            state.view.error.reset();
        } else {
            state.located = false;
            state.view.error = recognised.error();
        }
        if (!state.view.candidates.empty()) {
            first = state.view.candidates.front();
            auto& history = state.view.history;
            history.insert(history.begin(), ScanRecord { id, *first, state.view.mode, base::now_ms() });
            if (history.size() > config.historyLimit)
                history.resize(config.historyLimit);
        }
    }
    place(app);
    if (first)
        annotate(app, id, *first, false);
    auto card = app.get_window("scanner");
    if (!config.showCard && card)
        (void)card->hide();
    emit(app);
    if (frame.review_id) {
        bool shown = false;
        if (config.showCard && card) {
            auto visible = card->is_visible();
            shown = visible && *visible;
        }
        reviews->presented(*frame.review_id, shown);
    }
}

void Scanner::annotate(const shell::AppHandle& app, std::uint64_t id, Candidate item, bool confirmed) const
{
    {
        auto inner = m_inner->lock_taking_over();
        auto& state = *inner;
        auto& view = state.view;
        if (view.id != id || !scan_shows_results(view.status))
            return;
        const auto& config = view.config;
        if (confirmed) {
            item.evidence = "manual";
            view.error.reset();
            auto same = std::ranges::find(view.candidates, item.id, &Candidate::id);
            if (same != view.candidates.end()) {
                *same = item;
            } else {
                view.candidates.insert(view.candidates.begin(), item);
                if (view.candidates.size() > 6)
                    view.candidates.resize(6);
            }
            auto record = std::ranges::find(view.history, id, &ScanRecord::scanId);
            if (record != view.history.end()) {
                record->item = item;
            } else {
                view.history.insert(view.history.begin(), ScanRecord { id, item, view.mode, base::now_ms() });
                if (view.history.size() > config.historyLimit)
                    view.history.resize(config.historyLimit);
            }
        }
        bool reliable = confirmed;
        if (!reliable && std::isfinite(item.score) && item.score >= config.minConfidence) {
            reliable = view.candidates.size() < 2 || std::abs(item.score - view.candidates[1].score) >= 0.035;
        }
        std::erase_if(state.tags, [id](const Tag& tag) { return !tag.pinned || tag.scanId == id; });
        const auto& b = state.bounds;
        bool placed = b[2] > b[0] && b[3] > b[1] && b[2] <= view.width && b[3] <= view.height;
        if (reliable && state.located && placed && config.enabled && config.showPriceTags) {
            std::uint64_t expires
                = config.duration == 0 ? 0 : base::now_ms() + std::uint64_t { config.duration } * 1000;
            state.tags.push_back({ id, item, view.mode, b, expires, false });
            if (state.tags.size() > config.historyLimit)
                state.tags.erase(state.tags.begin());
        }
    }
    emit_tags(app);
}

Result<void> Scanner::open_search(const shell::AppHandle& app) const
{
    const auto& services = *m_services;
    if (!services.feature_enabled("itemScanner"))
        return scan_fail(kUnavailable);
    auto config = this->config();
    if (!config.enabled || !config.showCard)
        return {};
    if (auto card = app.get_window("scanner")) {
        if (auto visible = card->is_visible(); visible && *visible) {
            close_card(app);
            return {};
        }
    }
    auto game = platform::foreground_game(*services.desktop);
    if (!game)
        return scan_fail(kOpenTarkov);
    auto settings = settings_language_mode(app);
    if (!settings)
        return scan_fail(kSettingsUnavailable);
    auto anchor = search_anchor(*services.desktop, game->rect);
    {
        auto inner = m_inner->lock();
        if (!inner)
            return scan_fail(kScannerUnavailable);
        auto& state = **inner;
        stash_current(state);
        auto now = MonoClock::now();
        state.focus = {};
        state.focus.observe(FocusKind::Related, now);
        auto& view = state.view;
        view.id = next_scan_id();
        view.pinned = false;
        view.status = kSearch;
        view.feedback.reset();
        view.candidates.clear();
        view.error.reset();
        view.mode = settings->second;
        view.language = settings->first;
        state.frame.reset();
        state.located = false;
        state.anchor = anchor;
        state.window = game->window;
        state.rect = game->rect;
        state.started = now;
        state.hover_paused_at.reset();
    }
    place(app);
    if (auto card = app.get_window("scanner")) {
        (void)card->show();
        (void)card->set_focus();
    }
    emit(app);
    return {};
}

}
