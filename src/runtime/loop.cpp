#include "runtime/loop.h"

#include "platform/game_window.h"
#include "tactical/tactical.h"

namespace runtime {

namespace {

    constexpr auto kFocusCheckInterval = std::chrono::milliseconds(100);
    constexpr auto kPresenceCheckInterval = std::chrono::seconds(1);
    constexpr auto kIdleReleaseInterval = std::chrono::seconds(5);
    constexpr auto kPruneInterval = std::chrono::seconds(1);

    // The settings fields the passes act on; the copy is refreshed whole when one of them changed.
    bool used_fields_differ(const model::Settings& a, const model::Settings& b)
    {
        return a.folder != b.folder || a.mapId != b.mapId || a.character != b.character
            || a.gameMode != b.gameMode || a.captureMode != b.captureMode || a.captureKey != b.captureKey
            || a.intervalSeconds != b.intervalSeconds || a.overlayDisplay != b.overlayDisplay
            || a.overlayMonitor != b.overlayMonitor || a.overlayX != b.overlayX || a.overlayY != b.overlayY
            || a.size != b.size || a.showTeam != b.showTeam;
    }

    std::string_view waiting_status(const engine::Engine& engine)
    {
        if (engine.settings.captureMode == "manual")
            return "status.waitingManual";
        if (engine.resume_pending)
            return "status.resumingCapture";
        if (!engine.position)
            return "status.waitingFix";
        return "status.tracking";
    }

}

void track_game_window(GameWindowTrack& track, const platform::Desktop& desktop, Clock::time_point now)
{
    if (now - track.last_focus_check >= kFocusCheckInterval) {
        // A game in front whose client area cannot be read counts as not focused, and the last
        // handle and area it had stay.
        if (auto game = platform::foreground_game(desktop)) {
            track.focused = true;
            track.focus_handle = game->window;
            track.client_rect = game->rect;
        } else {
            track.focused = false;
        }
        track.last_focus_check = now;
    }
    if (track.focused) {
        track.known = true;
        track.known_handle = track.focus_handle;
    }
    if (now - track.last_presence_check >= kPresenceCheckInterval) {
        if (!track.known || !platform::is_game_window(track.known_handle, desktop)) {
            auto found = platform::find_game_window(desktop);
            track.known = found.has_value();
            track.known_handle = found.value_or(platform::WindowHandle {});
        }
        track.last_presence_check = now;
    }
}

void update_status(engine::Engine& engine, const GameWindowTrack& track, bool& changed)
{
    bool was_focused = engine.game_focused;
    bool was_detected = engine.game_detected;
    std::string was_status = engine.status;

    engine.game_focused = track.focused;
    engine.game_detected = track.focused || track.known;
    if (engine.running) {
        const auto& status = engine.status;
        if (engine.capture_paused)
            engine.status = "status.capturePaused";
        else if (engine.tactical_open)
            engine.status = "status.mapOpen";
        else if (track.focused) {
            if (status == "status.waitingGame" || status == "status.mapOpen" || status == "status.paused")
                engine.status = waiting_status(engine);
        } else if (track.known)
            engine.status = "status.paused";
        else
            engine.status = "status.waitingGame";
    }
    if (engine.game_focused != was_focused || engine.game_detected != was_detected
        || engine.status != was_status)
        changed = true;
}

Loop::Loop(Host host, engine::Shared engine, std::shared_ptr<RaidReaderSlot> slot)
    : m_host(std::move(host))
    , m_engine(std::move(engine))
    , m_slot(std::move(slot))
{
    auto start = m_host.now();
    m_state.self_test = m_host.self_test;
    m_state.last_idle_release = start;
    auto& game = m_state.game_window;
    game.last_focus_check = start;
    game.last_presence_check = start;
    if (auto found = platform::find_game_window(*m_host.desktop)) {
        game.known = true;
        game.known_handle = *found;
    }
    m_folder.last_folder_check = start;
    m_folder.last_prune = start - std::chrono::seconds(2);
    m_watch.last_full_listing = start;
    m_watch.arrivals_file = m_host.arrivals_file;
    m_capture.next_capture_at = start;
}

Clock::duration Loop::pace() const { return m_state.game_window.known ? kGamePace : kIdlePace; }

void Loop::feature_gate()
{
    if (!m_host.feature_enabled || m_host.feature_enabled("tracking"))
        return;
    bool stopped = false;
    {
        auto engine = m_engine->lock_taking_over();
        if (engine->running) {
            engine->running = false;
            engine->capture_paused = false;
            engine->resume_pending = false;
            ++engine->revision;
            engine->status = "status.stopped";
            stopped = true;
        }
    }
    if (stopped)
        engine::emit_state(*m_host.sink, m_engine);
}

void Loop::read_engine(Clock::time_point now)
{
    auto engine = m_engine->lock_taking_over();
    m_state.pass_revision = engine->revision;
    if (m_state.seen_revision != m_state.pass_revision
        || used_fields_differ(engine->settings, m_state.settings))
        m_state.settings = engine->settings;
    m_state.running = engine->running;
    m_state.capture_paused = engine->capture_paused;
    m_state.overlay_editing = engine->overlay_editing;
    m_state.preview_active = engine->test_mode || (engine->preview_until && *engine->preview_until > now);
}

void Loop::idle_release(Clock::time_point now)
{
    if (m_state.self_test || now - m_state.last_idle_release < kIdleReleaseInterval)
        return;
    m_state.last_idle_release = now;
    if (m_host.release_idle)
        m_host.release_idle();
    if (m_host.app)
        release_hidden_windows(*m_host.app, m_engine, m_host.scanner_active, m_hidden_since, now);
}

void Loop::follow_revision(Clock::time_point now)
{
    if (m_state.seen_revision == m_state.pass_revision)
        return;
    restart_capture_schedule(m_capture, now);
    take_over_folder(m_folder, m_state.settings.folder);
    restart_watch(m_watch, m_folder);
    m_state.changed = true;
    m_state.seen_revision = m_state.pass_revision;
    if (m_host.app)
        if (auto progress = m_host.app->try_state<WatchProgress>())
            progress->followed = m_state.pass_revision;
}

HotkeyHost Loop::hotkey_host(const platform::KeyState& keys)
{
    return { *m_host.sink, *m_host.desktop, keys, m_host.feature_enabled, m_host.maps_enabled, m_host.loot };
}

void Loop::maps_page()
{
    if (!m_host.maps_enabled || m_host.maps_enabled())
        return;
    if (m_engine->lock_taking_over()->tactical_open)
        tactical::close(m_host.app, m_engine, *m_host.sink, true, *m_host.desktop);
}

void Loop::keys_and_map(Clock::time_point now)
{
    if (m_state.self_test)
        return;
    if (m_host.scanner_tick)
        m_host.scanner_tick();
    // One reading of the keyboard for every key of the pass.
    auto keys = m_host.desktop->snapshot();
    auto host = hotkey_host(*keys);
    read_m_key(m_hotkeys, m_engine, host);
    if (m_host.app)
        update_tactical({ *m_host.app, *m_host.sink, *m_host.desktop }, m_engine, m_tactical, now);
    read_hotkeys(m_hotkeys, m_engine, host);
}

void Loop::pass()
{
    m_state.changed = false;
    feature_gate();
    maps_page();
    keys_and_map(m_host.now());
    read_engine(m_host.now());
    idle_release(m_host.now());
    upkeep_capture_schedule(
        m_capture, m_state.capture_paused, m_state.settings.intervalSeconds, m_host.now(), m_state.changed);
    follow_revision(m_host.now());

    track_game_window(m_state.game_window, *m_host.desktop, m_host.now());
    bool tactical_open = false;
    {
        auto engine = m_engine->lock_taking_over();
        update_status(*engine, m_state.game_window, m_state.changed);
        tactical_open = engine->tactical_open;
    }
    if (m_host.app) {
        OverlayHost overlay { *m_host.app, *m_host.desktop,
            !m_host.feature_enabled || m_host.feature_enabled("minimap"), m_host.team_rows };
        update_overlay(overlay, m_engine, m_state, m_state.game_window, m_overlay);
    }

    // The self-test tracks without a screenshot folder while it reads its own screenshot, so a
    // folder that is not there stops nothing then.
    if (recheck_folder(m_folder, m_engine, *m_host.sink, m_state.settings.folder,
            m_state.running && !m_state.self_test, *m_state.seen_revision, m_host.now()))
        return;

    auto screenshots = collect_new_screenshots(m_watch, m_folder, m_host.now());
    if (!screenshots.empty()) {
        bool counted = false;
        auto newest = apply_new_screenshots(m_engine, m_state.pass_revision, std::move(screenshots), counted);
        if (counted) {
            count_screenshot(m_capture, m_host.now());
            m_state.changed = true;
        }
        if (newest)
            hand_off_newest(*m_slot, *newest, m_state.settings, m_state.pass_revision);
    }

    if (!m_state.self_test && m_state.running && m_folder.valid) {
        auto now = m_host.now();
        if (m_state.changed || now - m_folder.last_prune >= kPruneInterval)
            prune_screenshots(m_folder, m_watch, m_engine, *m_state.seen_revision, now);
    }
    remember_arrivals(m_watch);

    const auto& game = m_state.game_window;
    CaptureInputs capture { m_state.settings, m_state.running, m_state.capture_paused, game.focused,
        game.focus_handle, m_state.self_test, *m_state.seen_revision, tactical_open,
        m_host.loot.busy && m_host.loot.busy() };
    if (capture_step(
            m_capture, capture, m_engine, *m_host.sink, *m_host.desktop, m_host.now(), m_state.changed))
        return;

    if (m_state.changed)
        engine::emit_state(*m_host.sink, m_engine);
}

}
