#include "shell_headless/headless.h"

#include "base/result.h"

#include <cmath>
#include <cstdio>

namespace shell_headless {

namespace {

    std::uint32_t scaled(double logical, double scale)
    {
        return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical) * scale));
    }

}

// Page --------------------------------------------------------------------------------------------

std::string Page::origin() const
{
    std::lock_guard lock(m_mutex);
    return m_origin;
}

void Page::set_origin(std::string origin)
{
    std::lock_guard lock(m_mutex);
    m_origin = std::move(origin);
}

void Page::invoke_async(const std::string& command, shell::InvokePayload payload,
    std::function<void(Result<shell::RawJson>)> done)
{
    shell::InvokeRequest request { command, std::move(payload), m_label, origin(),
        [done = std::move(done)](Result<shell::RawJson> answer) {
            if (done)
                done(std::move(answer));
        } };
    auto send = [weak = m_backend.m_host, request = std::move(request)]() mutable {
        if (auto host = weak.lock())
            host->invoke(std::move(request));
    };
    if (m_backend.on_main_thread())
        send();
    else if (!m_backend.post(std::move(send)))
        std::fprintf(stderr, "headless page %s: the loop has ended\n", m_label.c_str());
}

Result<shell::RawJson> Page::wait_for(
    const std::function<void(std::function<void(Result<shell::RawJson>)>)>& start)
{
    if (m_backend.on_main_thread())
        return base::error_message("a page call on the main thread cannot wait for its answer");
    struct Wait {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Result<shell::RawJson>> value;
        void settle(Result<shell::RawJson> answer)
        {
            std::lock_guard lock(mutex);
            if (!value) {
                value = std::move(answer);
                changed.notify_all();
            }
        }
    };
    // The answer never comes when the loop ends first: the dropped request settles the wait.
    struct Settle {
        std::shared_ptr<Wait> wait;
        ~Settle() { wait->settle(base::error_message("the event loop is not running")); }
    };
    auto wait = std::make_shared<Wait>();
    auto settle = std::make_shared<Settle>(wait);
    start([settle](Result<shell::RawJson> answer) { settle->wait->settle(std::move(answer)); });
    settle.reset();
    std::unique_lock lock(wait->mutex);
    wait->changed.wait(lock, [&] { return wait->value.has_value(); });
    // Moved out: an answer may be a whole table's text.
    return std::move(*wait->value);
}

Result<shell::RawJson> Page::invoke_raw(const std::string& command, shell::InvokePayload payload)
{
    return wait_for([&](auto done) { invoke_async(command, std::move(payload), std::move(done)); });
}

namespace {

    Result<base::json::Value> parsed(const Result<shell::RawJson>& answer)
    {
        if (!answer)
            return std::unexpected(answer.error());
        return base::json::Value::parse(answer->text, nullptr, false);
    }

}

Result<base::json::Value> Page::invoke(const std::string& command, base::json::Value args)
{
    return parsed(invoke_raw(command, std::move(args)));
}

Result<base::json::Value> Page::invoke_bytes(const std::string& command, std::vector<std::uint8_t> body)
{
    return parsed(invoke_raw(command, std::move(body)));
}

void Page::listen_async(const std::string& event, std::function<void(const base::json::Value&)> handler,
    std::function<void(const Result<shell::RawJson>&)> done)
{
    invoke_async("plugin:event|listen", base::json::Value { { "event", event } },
        [self = shared_from_this(), event, handler = std::move(handler), done = std::move(done)](
            const Result<shell::RawJson>& answer) {
            auto id = parsed(answer);
            if (id && id->is_number_unsigned()) {
                std::lock_guard lock(self->m_mutex);
                self->m_handlers[id->get<std::uint64_t>()] = { event, handler };
            }
            if (done)
                done(answer);
        });
}

Result<std::uint64_t> Page::listen(
    const std::string& event, std::function<void(const base::json::Value&)> handler)
{
    auto id
        = TRY(parsed(wait_for([&](auto done) { listen_async(event, std::move(handler), std::move(done)); })));
    if (!id.is_number_unsigned())
        return base::error_message("listen answered " + id.dump());
    return id.get<std::uint64_t>();
}

Result<void> Page::unlisten(const std::string& event, std::uint64_t id)
{
    {
        std::lock_guard lock(m_mutex);
        m_handlers.erase(id);
    }
    auto answer
        = invoke("plugin:event|unlisten", base::json::Value { { "event", event }, { "eventId", id } });
    if (!answer)
        return std::unexpected(answer.error());
    return {};
}

Result<void> Page::emit(const std::string& event, const base::json::Value& payload)
{
    auto answer
        = invoke("plugin:event|emit", base::json::Value { { "event", event }, { "payload", payload } });
    if (!answer)
        return std::unexpected(answer.error());
    return {};
}

std::vector<shell::Event> Page::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

void Page::deliver(const std::string& event, const std::string& payload_json)
{
    base::json::Value payload = base::json::Value::parse(payload_json, nullptr, false);
    std::vector<std::function<void(const base::json::Value&)>> handlers;
    {
        std::lock_guard lock(m_mutex);
        m_received.push_back({ event, payload_json });
        for (auto& [id, handler] : m_handlers)
            if (handler.first == event)
                handlers.push_back(handler.second);
    }
    for (auto& handler : handlers)
        handler(payload);
}

// Windows -----------------------------------------------------------------------------------------

class HeadlessWindow final : public shell::NativeWindow {
public:
    HeadlessWindow(Backend& backend, std::string label)
        : m_backend(backend)
        , m_label(std::move(label))
    {
    }

    Result<void> show() override
    {
        return m_backend.change(m_label, [](WindowState& w) { w.visible = true; });
    }
    Result<void> hide() override
    {
        return m_backend.change(m_label, [](WindowState& w) {
            w.visible = false;
            w.focused = false;
        });
    }
    Result<void> set_focus() override
    {
        if (!m_backend.window_state(m_label))
            return base::error_message("window " + m_label + " is gone");
        m_backend.focus(m_label);
        return {};
    }
    Result<void> minimize() override
    {
        return m_backend.change(m_label, [](WindowState& w) { w.minimized = true; });
    }
    Result<void> unminimize() override
    {
        return m_backend.change(m_label, [](WindowState& w) { w.minimized = false; });
    }
    Result<void> destroy() override
    {
        m_backend.remove_window(m_label);
        return {};
    }
    Result<void> center() override
    {
        auto monitor = m_backend.primary_monitor();
        return m_backend.change(m_label, [&](WindowState& w) {
            if (!monitor)
                return;
            w.position.x = monitor->work_area_position.x
                + (static_cast<std::int32_t>(monitor->work_area_size.width)
                      - static_cast<std::int32_t>(w.size.width))
                    / 2;
            w.position.y = monitor->work_area_position.y
                + (static_cast<std::int32_t>(monitor->work_area_size.height)
                      - static_cast<std::int32_t>(w.size.height))
                    / 2;
        });
    }
    Result<void> set_size(shell::PhysicalSize size) override
    {
        return m_backend.change(m_label, [&](WindowState& w) { w.size = size; });
    }
    Result<void> set_logical_size(shell::LogicalSize size) override
    {
        double scale = scale_factor().value_or(1.0);
        return m_backend.change(m_label, [&](WindowState& w) {
            w.size = { scaled(size.width, scale), scaled(size.height, scale) };
        });
    }
    Result<void> set_min_size(std::optional<shell::LogicalSize> size) override
    {
        return m_backend.change(m_label, [&](WindowState& w) { w.min_size = size; });
    }
    Result<void> set_position(shell::PhysicalPosition position) override
    {
        return m_backend.change(m_label, [&](WindowState& w) { w.position = position; });
    }
    Result<void> set_always_on_top(bool on) override
    {
        return m_backend.change(m_label, [&](WindowState& w) { w.always_on_top = on; });
    }
    Result<void> set_ignore_cursor_events(bool ignore) override
    {
        return m_backend.change(m_label, [&](WindowState& w) { w.ignore_cursor_events = ignore; });
    }
    Result<void> set_focusable(bool focusable) override
    {
        return m_backend.change(m_label, [&](WindowState& w) { w.focusable = focusable; });
    }
    Result<void> set_background_color(std::optional<shell::Color> color) override
    {
        return m_backend.change(m_label, [&](WindowState& w) { w.background_color = color; });
    }
    Result<void> set_webview_background_color(std::optional<shell::Color> color) override
    {
        return m_backend.change(m_label, [&](WindowState& w) { w.webview_background_color = color; });
    }
    Result<void> request_user_attention(bool on) override
    {
        return m_backend.change(m_label, [&](WindowState& w) { w.attention = on; });
    }
    Result<void> start_dragging() override
    {
        return m_backend.change(m_label, [](WindowState& w) { ++w.drags; });
    }

    Result<bool> is_visible() override
    {
        return read([](const WindowState& w) { return w.visible; });
    }
    Result<bool> is_focused() override
    {
        return read([](const WindowState& w) { return w.focused; });
    }
    Result<bool> is_minimized() override
    {
        return read([](const WindowState& w) { return w.minimized; });
    }
    Result<shell::PhysicalSize> inner_size() override
    {
        return read([](const WindowState& w) { return w.size; });
    }
    Result<shell::PhysicalSize> outer_size() override
    {
        return read([](const WindowState& w) { return w.size; });
    }
    Result<shell::PhysicalPosition> outer_position() override
    {
        return read([](const WindowState& w) { return w.position; });
    }
    Result<shell::PhysicalPosition> inner_position() override
    {
        return read([](const WindowState& w) { return w.position; });
    }
    Result<double> scale_factor() override
    {
        auto monitor = TRY(current_monitor());
        return monitor ? monitor->scale_factor : 1.0;
    }
    Result<std::optional<shell::Monitor>> current_monitor() override
    {
        auto state = m_backend.window_state(m_label);
        if (!state)
            return base::error_message("window " + m_label + " is gone");
        // The monitor under the window's centre, else the primary one.
        std::int64_t cx = state->position.x + state->size.width / 2;
        std::int64_t cy = state->position.y + state->size.height / 2;
        for (const auto& monitor : m_backend.monitors())
            if (cx >= monitor.position.x && cy >= monitor.position.y
                && cx < monitor.position.x + static_cast<std::int64_t>(monitor.size.width)
                && cy < monitor.position.y + static_cast<std::int64_t>(monitor.size.height))
                return std::optional<shell::Monitor>(monitor);
        return m_backend.primary_monitor();
    }
    Result<shell::NativeHandle> native_handle() override
    {
        return read([](const WindowState& w) {
            return shell::NativeHandle { shell::NativeHandle::Kind::headless, w.native_id };
        });
    }

    void deliver_event(const std::string& event, const std::string& payload_json) override
    {
        if (auto page = m_backend.page(m_label))
            page->deliver(event, payload_json);
    }

private:
    template <typename F>
    auto read(F&& reader) -> Result<decltype(reader(std::declval<const WindowState&>()))>
    {
        auto state = m_backend.window_state(m_label);
        if (!state)
            return base::error_message("window " + m_label + " is gone");
        return reader(*state);
    }

    Backend& m_backend;
    std::string m_label;
};

// Backend -----------------------------------------------------------------------------------------

Backend::Backend()
{
    m_monitors.push_back({ "headless-0", { 0, 0 }, { 1920, 1080 }, { 0, 0 }, { 1920, 1040 }, 1.0 });
}

Backend::~Backend() = default;

void Backend::attach(std::weak_ptr<shell::BackendHost> host) { m_host = std::move(host); }

bool Backend::on_main_thread() const
{
    std::lock_guard lock(m_loop_mutex);
    return m_running && std::this_thread::get_id() == m_main_thread;
}

void Backend::run(std::function<void()> ready)
{
    {
        std::lock_guard lock(m_loop_mutex);
        m_running = true;
        m_main_thread = std::this_thread::get_id();
    }
    if (ready)
        ready();
    std::unique_lock lock(m_loop_mutex);
    while (!m_quit) {
        m_loop_changed.wait(lock, [&] { return m_quit || !m_queue.empty(); });
        if (m_quit)
            break;
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    m_ended = true;
    auto dropped = std::move(m_queue);
    m_queue.clear();
    lock.unlock();
    // Dropped tasks free their captures here, on the main thread; waiters learn the loop ended.
    dropped.clear();
    std::lock_guard relock(m_loop_mutex);
    m_running = false;
}

bool Backend::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_loop_mutex);
        if (m_ended)
            return false;
        m_queue.push_back(std::move(task));
    }
    m_loop_changed.notify_one();
    return true;
}

void Backend::quit()
{
    {
        std::lock_guard lock(m_loop_mutex);
        m_quit = true;
    }
    m_loop_changed.notify_all();
}

Result<std::unique_ptr<shell::NativeWindow>> Backend::create_window(const shell::WindowConfig& config)
{
    auto monitor = primary_monitor();
    double scale = monitor ? monitor->scale_factor : 1.0;
    WindowState state;
    state.config = config;
    state.visible = config.visible;
    state.size = { scaled(config.width, scale), scaled(config.height, scale) };
    state.min_size = config.min_size;
    state.always_on_top = config.always_on_top;
    state.focusable = config.focusable;
    state.background_color = config.background_color;
    state.webview_background_color = config.background_color;
    if (config.position) {
        state.position = *config.position;
    } else if (config.center && monitor) {
        state.position = { monitor->work_area_position.x
                + (static_cast<std::int32_t>(monitor->work_area_size.width)
                      - static_cast<std::int32_t>(state.size.width))
                    / 2,
            monitor->work_area_position.y
                + (static_cast<std::int32_t>(monitor->work_area_size.height)
                      - static_cast<std::int32_t>(state.size.height))
                    / 2 };
    }
    std::shared_ptr<Page> page;
    std::function<void(Page&)> loader;
    {
        std::lock_guard lock(m_windows_mutex);
        if (m_windows.contains(config.label))
            return base::error_message("window " + config.label + " exists already");
        state.native_id = m_next_native_id++;
        bool takes_focus = config.visible && config.focus && config.focusable;
        if (takes_focus)
            for (auto& [label, other] : m_windows)
                other.focused = false;
        state.focused = takes_focus;
        m_windows[config.label] = state;
        page.reset(new Page(*this, config.label, std::string(shell::kAppOrigin) + "/" + config.url));
        m_pages[config.label] = page;
        loader = m_page_loader;
    }
    if (loader) {
        // The page loads once the window exists in the shell, as a real page would.
        post([page, loader] { loader(*page); });
    }
    return std::unique_ptr<shell::NativeWindow>(new HeadlessWindow(*this, config.label));
}

std::vector<shell::Monitor> Backend::monitors()
{
    std::lock_guard lock(m_windows_mutex);
    return m_monitors;
}

std::optional<shell::Monitor> Backend::primary_monitor()
{
    std::lock_guard lock(m_windows_mutex);
    if (m_primary >= m_monitors.size())
        return std::nullopt;
    return m_monitors[m_primary];
}

void Backend::set_monitors(std::vector<shell::Monitor> monitors, std::size_t primary)
{
    std::lock_guard lock(m_windows_mutex);
    m_monitors = std::move(monitors);
    m_primary = primary;
}

void Backend::set_page_loader(std::function<void(Page&)> loader)
{
    std::lock_guard lock(m_windows_mutex);
    m_page_loader = std::move(loader);
}

std::shared_ptr<Page> Backend::page(std::string_view label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto found = m_pages.find(label);
    return found == m_pages.end() ? nullptr : found->second;
}

std::optional<WindowState> Backend::window_state(std::string_view label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return std::nullopt;
    return found->second;
}

template <typename F> Result<void> Backend::change(const std::string& label, F&& change)
{
    std::lock_guard lock(m_windows_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return base::error_message("window " + label + " is gone");
    if (m_refusal)
        return base::error_message(*m_refusal);
    change(found->second);
    return {};
}

void Backend::refuse_changes(std::optional<std::string> text)
{
    std::lock_guard lock(m_windows_mutex);
    m_refusal = std::move(text);
}

void Backend::focus(const std::string& label)
{
    std::optional<std::string> lost;
    {
        std::lock_guard lock(m_windows_mutex);
        auto target = m_windows.find(label);
        if (target == m_windows.end() || target->second.focused || !target->second.focusable)
            return;
        for (auto& [other_label, other] : m_windows)
            if (other.focused) {
                other.focused = false;
                lost = other_label;
            }
        target->second.focused = true;
        target->second.visible = true;
    }
    if (auto host = this->host()) {
        if (lost)
            host->window_focused(*lost, false);
        host->window_focused(label, true);
    }
}

void Backend::remove_window(const std::string& label)
{
    {
        std::lock_guard lock(m_windows_mutex);
        if (m_windows.erase(label) == 0)
            return;
        m_pages.erase(label);
    }
    if (auto host = this->host())
        host->window_destroyed(label);
}

void Backend::user_close(const std::string& label)
{
    post([this, label] {
        auto host = this->host();
        if (!window_state(label) || !host)
            return;
        if (host->close_requested(label))
            remove_window(label);
    });
}

void Backend::user_focus(const std::string& label)
{
    post([this, label] { focus(label); });
}

void Backend::user_blur(const std::string& label)
{
    post([this, label] {
        bool lost = false;
        {
            std::lock_guard lock(m_windows_mutex);
            auto target = m_windows.find(label);
            if (target != m_windows.end() && target->second.focused) {
                target->second.focused = false;
                lost = true;
            }
        }
        if (auto host = this->host(); host && lost)
            host->window_focused(label, false);
    });
}

// Facilities --------------------------------------------------------------------------------------

Result<void> Tray::create(shell::TrayConfig config)
{
    std::lock_guard lock(m_mutex);
    if (config.id.empty())
        return base::error_message("a tray icon needs an id");
    if (m_icons.contains(config.id))
        return base::error_message("tray icon " + config.id + " exists already");
    auto id = config.id;
    m_icons.emplace(std::move(id), std::move(config));
    return {};
}

std::vector<TrayRecord> Tray::icons() const
{
    std::lock_guard lock(m_mutex);
    std::vector<TrayRecord> records;
    for (const auto& [id, icon] : m_icons)
        records.push_back({ id, icon.tooltip, icon.menu, icon.menu_on_left_click, icon.icon.has_value() });
    return records;
}

void Tray::choose(const std::string& icon_id, const std::string& item_id)
{
    m_backend.post([this, icon_id, item_id] {
        std::function<void(const shell::MenuEvent&)> handler;
        {
            std::lock_guard lock(m_mutex);
            auto icon = m_icons.find(icon_id);
            if (icon == m_icons.end())
                return;
            handler = icon->second.on_menu;
        }
        if (handler)
            handler(shell::MenuEvent { item_id });
    });
}

void Tray::use(const std::string& icon_id, const shell::TrayIconEvent& event)
{
    m_backend.post([this, icon_id, event] {
        std::function<void(const shell::TrayIconEvent&)> handler;
        {
            std::lock_guard lock(m_mutex);
            auto icon = m_icons.find(icon_id);
            if (icon == m_icons.end())
                return;
            handler = icon->second.on_icon;
        }
        if (handler)
            handler(event);
    });
}

bool Tray::reachable() const
{
    std::lock_guard lock(m_mutex);
    return m_reachable;
}

void Tray::on_reachable_changed(std::function<void(bool)> handler)
{
    std::lock_guard lock(m_mutex);
    m_on_reachable = std::move(handler);
}

void Tray::set_reachable(bool reachable)
{
    m_backend.post([this, reachable] {
        std::function<void(bool)> handler;
        {
            std::lock_guard lock(m_mutex);
            if (m_reachable == reachable)
                return;
            m_reachable = reachable;
            handler = m_on_reachable;
        }
        if (handler)
            handler(reachable);
    });
}

void GlobalShortcuts::set_handler(std::function<void(const std::string&, shell::ShortcutState)> handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

Result<void> GlobalShortcuts::register_shortcut(const std::string& shortcut)
{
    std::lock_guard lock(m_mutex);
    if (shortcut.empty() || shortcut.front() == '+' || shortcut.back() == '+'
        || shortcut.find_first_of(" \t") != std::string::npos)
        return base::error_message("invalid shortcut `" + shortcut + "`");
    if (m_registered.contains(shortcut))
        return base::error_message("shortcut " + shortcut + " is registered already");
    if (m_taken.contains(shortcut))
        return base::error_message("shortcut " + shortcut + " is in use by another program");
    m_registered.insert(shortcut);
    return {};
}

Result<void> GlobalShortcuts::unregister_shortcut(const std::string& shortcut)
{
    std::lock_guard lock(m_mutex);
    if (m_registered.erase(shortcut) == 0)
        return base::error_message("shortcut " + shortcut + " is not registered");
    return {};
}

bool GlobalShortcuts::is_registered(const std::string& shortcut)
{
    std::lock_guard lock(m_mutex);
    return m_registered.contains(shortcut);
}

void GlobalShortcuts::mark_taken(const std::string& shortcut)
{
    std::lock_guard lock(m_mutex);
    m_taken.insert(shortcut);
}

std::vector<std::string> GlobalShortcuts::registered() const
{
    std::lock_guard lock(m_mutex);
    return { m_registered.begin(), m_registered.end() };
}

void GlobalShortcuts::press(const std::string& shortcut, shell::ShortcutState state)
{
    m_backend.post([this, shortcut, state] {
        std::function<void(const std::string&, shell::ShortcutState)> handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_registered.contains(shortcut))
                return;
            handler = m_handler;
        }
        if (handler)
            handler(shortcut, state);
    });
}

std::optional<std::filesystem::path> Dialogs::pick_folder(const shell::FolderDialog& dialog)
{
    std::lock_guard lock(m_mutex);
    m_asked.push_back(dialog);
    if (m_answers.empty())
        return std::nullopt;
    auto answer = std::move(m_answers.front());
    m_answers.pop_front();
    return answer;
}

void Dialogs::answer_next(std::optional<std::filesystem::path> folder)
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(folder));
}

std::vector<shell::FolderDialog> Dialogs::asked() const
{
    std::lock_guard lock(m_mutex);
    return m_asked;
}

Result<void> Notifications::notify(const shell::Notification& notification)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return base::error_message(*m_failure);
    m_sent.push_back(notification);
    return {};
}

std::vector<shell::Notification> Notifications::sent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

void Notifications::fail_with(std::optional<std::string> text)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(text);
}

void MessageBoxes::show(const shell::MessageBox& box)
{
    std::fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
    std::lock_guard lock(m_mutex);
    m_shown.push_back(box);
}

std::vector<shell::MessageBox> MessageBoxes::shown() const
{
    std::lock_guard lock(m_mutex);
    return m_shown;
}

}
