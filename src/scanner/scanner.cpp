#include "scanner/scanner.h"

#include "base/clock.h"
#include "base/thread_name.h"
#include "client_control/policy.h"
#include "platform/game_window.h"
#include "scanner/placement.h"
#include "window_lifecycle/window_lifecycle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

namespace scanner {

namespace {

    shell::RawJson text_of(const View& view) { return shell::RawJson { base::json::to_text(view) }; }

    std::optional<platform::WindowHandle> handle_of(const shell::Window& window)
    {
        return window_lifecycle::ShellWindow(window).native_handle();
    }

    // The work area of the monitor that holds the point, else of the nearest one.
    std::optional<WorkArea> work_area_at(const shell::Window& window, platform::Point point)
    {
        auto monitors = window.available_monitors();
        if (!monitors || monitors->empty())
            return std::nullopt;
        std::optional<WorkArea> best;
        std::int64_t best_distance = 0;
        for (const auto& monitor : *monitors) {
            WorkArea area { { monitor.work_area_position.x, monitor.work_area_position.y },
                monitor.work_area_size.width, monitor.work_area_size.height };
            std::int64_t left = monitor.position.x;
            std::int64_t top = monitor.position.y;
            std::int64_t right = left + monitor.size.width;
            std::int64_t bottom = top + monitor.size.height;
            std::int64_t dx = point.x < left ? left - point.x : (point.x >= right ? point.x - right + 1 : 0);
            std::int64_t dy = point.y < top ? top - point.y : (point.y >= bottom ? point.y - bottom + 1 : 0);
            std::int64_t distance = dx * dx + dy * dy;
            if (!best || distance < best_distance) {
                best = area;
                best_distance = distance;
            }
        }
        return best;
    }

}

Services Services::defaults(Services given)
{
    if (!given.desktop)
        given.desktop = &platform::system_desktop();
    if (!given.keys)
        given.keys = given.desktop;
    if (!given.feature_enabled)
        given.feature_enabled = [](std::string_view feature) { return client_control::enabled(feature); };
    if (!given.events)
        given.events = [] { return scanner_input::events(); };
    if (!given.start_input)
        given.start_input = [] { return scanner_input::start(); };
    if (!given.capture) {
        given.capture
            = [](const shell::AppHandle& app, std::string method, std::optional<platform::Point> point) {
                  return scanner::capture(app, std::move(method), point);
              };
    }
    if (!given.scan)
        given.scan = scanner_worker::scan;
    if (!given.quotes) {
        given.quotes
            = [](const shell::AppHandle& app, std::string_view mode, const std::vector<std::string>& ids) {
                  if (auto market = app.try_state<market::Market>())
                      return market->scanner_quotes(mode, ids);
                  return market::QuoteSet {};
              };
    }
    if (!given.now)
        given.now = [] { return MonoClock::now(); };
    return given;
}

Scanner::Scanner(std::filesystem::path file, Config config, std::optional<std::string> error,
    Services services, std::string mode, std::string language)
    : m_file(std::move(file))
    , m_inner(std::make_shared<base::Guarded<Inner>>())
    , m_services(std::make_shared<const Services>(Services::defaults(std::move(services))))
{
    auto inner = m_inner->lock_taking_over();
    inner->view.config = std::move(config);
    inner->view.error = std::move(error);
    inner->view.mode = std::move(mode);
    inner->view.language = std::move(language);
}

Scanner Scanner::create(const shell::AppHandle& app, const engine::Shared& engine, Services services)
{
    services = Services::defaults(std::move(services));
    auto path = config_path(app.app_data_dir());
    // Held for the whole construction, the hooks' start included, as the settings may not change
    // under the check.
    auto locked = engine->lock_taking_over();
    auto loaded = load_config(path, locked->settings, locked->stop_shortcut);
    std::optional<std::string> error;
    if (loaded.config.enabled) {
        warm_recognition(app);
        if (auto started = services.start_input(); !started)
            error = started.error();
    }
    return Scanner(std::move(path), std::move(loaded.config), std::move(error), std::move(services),
        locked->settings.gameMode, locked->settings.language);
}

Config Scanner::config() const { return m_inner->lock_taking_over()->view.config; }

std::optional<std::string> Scanner::error() const { return m_inner->lock_taking_over()->view.error; }

View Scanner::snapshot() const { return snapshot_of(*m_inner->lock_taking_over()); }

void Scanner::emit(const shell::AppHandle& app) const
{
    auto payload = text_of(snapshot());
    (void)app.emit_to("scanner", "scanner-state", payload);
    (void)app.emit_to("main", "scanner-state", payload);
}

TagView Scanner::tag_snapshot() const { return tag_view_of(*m_inner->lock_taking_over(), base::now_ms()); }

void Scanner::emit_tags(const shell::AppHandle& app) const
{
    (void)app.emit("scanner-tags", shell::RawJson { base::json::to_text(cut_tags_window(app)) });
}

TagView Scanner::cut_tags_window(const shell::AppHandle& app) const
{
    std::optional<platform::WindowHandle> handle;
    if (auto window = app.get_window("scanner-tags")) {
        if (auto native = window->native_handle())
            handle = platform::WindowHandle { native->value };
    }
    // Tags change on several threads: the view taken last is the one the window is cut to.
    static std::mutex order;
    std::lock_guard lock(order);
    auto view = tag_snapshot();
    if (handle) {
        std::vector<platform::Rect> parts;
        auto edge = [](std::uint32_t value) {
            return static_cast<std::int32_t>(
                std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
        };
        for (const auto& tag : view.tags)
            parts.push_back(
                { edge(tag.bounds[0]), edge(tag.bounds[1]), edge(tag.bounds[2]), edge(tag.bounds[3]) });
        m_services->desktop->show_only(*handle, parts);
    }
    return view;
}

void Scanner::close_card(const shell::AppHandle& app) const
{
    Released released;
    {
        auto inner = m_inner->lock_taking_over();
        released = release_current(*inner);
    }
    if (!released.restored) {
        if (auto card = app.get_window("scanner")) {
            if (auto handle = handle_of(*card))
                platform::restore_foreground(released.window, *handle, *m_services->desktop);
            (void)card->hide();
        }
    }
    emit_tags(app);
    emit(app);
}

void Scanner::close_saved(const shell::AppHandle& app, std::string_view label) const
{
    std::optional<std::uint64_t> removed;
    {
        auto inner = m_inner->lock_taking_over();
        auto found = inner->cards.find(std::string(label));
        if (found == inner->cards.end())
            return;
        removed = found->second.view.id;
        inner->cards.erase(found);
    }
    {
        auto inner = m_inner->lock_taking_over();
        std::erase_if(inner->tags, [&](const Tag& tag) { return tag.scanId == *removed; });
    }
    if (auto window = app.get_window(label))
        (void)window->destroy();
    emit_tags(app);
}

Result<View> Scanner::window_view(std::string_view label) const
{
    auto inner = m_inner->lock();
    if (!inner)
        return std::unexpected(std::string(kScannerUnavailable));
    if (label == "main" || label == "scanner")
        return snapshot_of(**inner);
    auto found = (*inner)->cards.find(std::string(label));
    if (found == (*inner)->cards.end())
        return std::unexpected(std::string(kNewScan));
    return found->second.view;
}

bool Scanner::is_current(std::uint64_t id) const { return m_inner->lock_taking_over()->view.id == id; }

bool Scanner::has_active_results() const
{
    auto inner = m_inner->lock_taking_over();
    return inner->view.status != kIdle || !inner->tags.empty() || !inner->cards.empty();
}

void Scanner::place(const shell::AppHandle& app) const
{
    platform::GameRect rect;
    Config config;
    platform::Point anchor;
    std::optional<Box> target;
    {
        auto inner = m_inner->lock_taking_over();
        rect = inner->rect;
        config = inner->view.config;
        anchor = inner->anchor;
        if (inner->located) {
            const auto& b = inner->bounds;
            target = Box { b[0], b[1], b[2], b[3] };
        }
    }
    std::optional<shell::Window> window;
    if (config.showCard) {
        if (auto ensured = window_lifecycle::ensure(app, "scanner"))
            window = *ensured;
    } else {
        window = app.get_window("scanner");
    }
    if (!window)
        return;
    auto clip = visible_client(rect, work_area_at(*window, { rect.x + anchor.x, rect.y + anchor.y }));
    double scale = 1;
    if (auto factor = window->scale_factor(); factor && std::isfinite(*factor) && *factor > 0)
        scale = *factor;
    auto gap = scaled(14, scale);
    auto w = std::min(scaled(config.width, scale), std::max<std::int64_t>(clip[2] - clip[0] - 8, 1));
    auto h = std::min(scaled(650, scale), std::max<std::int64_t>(clip[3] - clip[1] - 8, 1));
    auto position = overlay_position(clip, anchor, target, { w, h }, gap);
    auto x = std::clamp<std::int64_t>(position.x, clip[0], std::max(clip[2] - w, clip[0]));
    auto y = std::clamp<std::int64_t>(position.y, clip[1], std::max(clip[3] - h, clip[1]));
    (void)window->set_size(shell::PhysicalSize { static_cast<std::uint32_t>(std::max<std::int64_t>(w, 1)),
        static_cast<std::uint32_t>(std::max<std::int64_t>(h, 1)) });
    (void)window->set_position(shell::PhysicalPosition {
        static_cast<std::int32_t>(rect.x + x), static_cast<std::int32_t>(rect.y + y) });
}

void warm_recognition(const shell::AppHandle& app)
{
    (void)scanner_worker::configure(app);
    try {
        std::thread([app] {
            base::name_this_thread("review-open");
            review()->initialize(app);
        }).detach();
    } catch (const std::system_error&) {
        // The review store opens on the next warm-up.
    }
}

void register_settings_check(engine::SettingsRoad& road, std::weak_ptr<const Scanner> scanner)
{
    road.add_check([scanner = std::move(scanner)]() -> engine::SettingsCheck {
        auto held = scanner.lock();
        if (!held)
            return {};
        auto config = held->config();
        if (!config.enabled)
            return {};
        return [config = std::move(config)](const model::Settings& candidate,
                   std::string_view stop_shortcut) { return config.validate(candidate, stop_shortcut); };
    });
}

}
