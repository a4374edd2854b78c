#include "base/result.h"
#include "shell/app_core.h"

#include <cstdio>

namespace shell {

// Windows of the core ----------------------------------------------------------------------------

bool AppCore::close_requested(const std::string& label)
{
    auto slot = find_slot(label);
    if (!slot)
        return true;
    WindowEvent event = CloseRequested {};
    deliver_window_event(slot->id, label, event);
    return !std::get<CloseRequested>(event).prevented;
}

void AppCore::window_destroyed(const std::string& label)
{
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(m_windows_mutex);
        auto found = m_windows.find(label);
        if (found == m_windows.end())
            return;
        slot = std::move(found->second);
        m_windows.erase(found);
    }
    // The back end may be inside a call of this very window: free it later, off its stack.
    if (!m_backend->post([slot] {})) {
        std::lock_guard lock(m_windows_mutex);
        m_retired.push_back(slot);
    }
    WindowEvent event = Destroyed {};
    deliver_window_event(slot->id, label, event);
}

void AppCore::window_focused(const std::string& label, bool focused)
{
    if (auto slot = find_slot(label)) {
        WindowEvent event = FocusChanged { focused };
        deliver_window_event(slot->id, label, event);
    }
}

void AppCore::page_loaded(const std::string& label)
{
    if (auto slot = find_slot(label))
        slot->page_listeners.clear();
}

std::shared_ptr<AppCore::Slot> AppCore::find_slot(std::string_view label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second;
}

std::shared_ptr<AppCore::Slot> AppCore::find_slot(std::uint64_t id, std::string_view label) const
{
    auto slot = find_slot(label);
    return slot && slot->id == id ? slot : nullptr;
}

bool AppCore::window_exists(std::uint64_t id, std::string_view label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto found = m_windows.find(label);
    return found != m_windows.end() && found->second->id == id;
}

Result<void> AppCore::window_request(
    std::uint64_t id, const std::string& label, std::function<Result<void>(NativeWindow&)> request)
{
    if (!window_exists(id, label))
        return base::error_message(window_missing(label));
    if (on_main_thread()) {
        auto slot = find_slot(id, label);
        if (!slot)
            return base::error_message(window_missing(label));
        return request(*slot->native);
    }
    return post([weak = weak_from_this(), id, label, request = std::move(request)] {
        if (auto core = weak.lock())
            if (auto slot = core->find_slot(id, label))
                (void)request(*slot->native);
    });
}

Result<void> AppCore::close_window(std::uint64_t id, const std::string& label)
{
    return window_request(id, label, [this, id, label](NativeWindow& native) -> Result<void> {
        if (!close_requested(label))
            return {};
        // The handler may have destroyed the window itself.
        if (!find_slot(id, label))
            return {};
        return native.destroy();
    });
}

Result<Window> AppCore::create_window(const WindowConfig& definition)
{
    WindowConfig config = definition;
    if (!config.icon)
        config.icon = m_context.default_icon;
    return call_on_main<Window>([this, config = std::move(config)]() -> Result<Window> {
        if (config.label.empty())
            return base::error_message("a window needs a label");
        if (find_slot(config.label))
            return base::error_message("a window with the label `" + config.label + "` already exists");
        auto native = TRY(m_backend->create_window(config));
        auto slot = std::make_shared<Slot>();
        slot->label = config.label;
        slot->native = std::move(native);
        {
            std::lock_guard lock(m_windows_mutex);
            slot->id = m_next_window_id++;
            m_windows[config.label] = slot;
        }
        return make_window(*slot);
    });
}

void AppCore::deliver_window_event(std::uint64_t id, const std::string& label, WindowEvent& event)
{
    if (!m_window_event_handler)
        return;
    try {
        m_window_event_handler(Window(shared_from_this(), label, id), event);
    } catch (...) {
        std::fprintf(stderr, "shell: the window-event handler failed for %s\n", label.c_str());
    }
}

// Window ------------------------------------------------------------------------------------------

AppHandle Window::app_handle() const { return AppHandle(m_core); }

#define TB_WINDOW_REQUEST(name, params, call)                                                                \
    Result<void> Window::name params const                                                                   \
    {                                                                                                        \
        return m_core->window_request(m_id, m_label, [=](NativeWindow& native) { return call; });            \
    }

TB_WINDOW_REQUEST(show, (), native.show())
TB_WINDOW_REQUEST(hide, (), native.hide())
TB_WINDOW_REQUEST(set_focus, (), native.set_focus())
TB_WINDOW_REQUEST(minimize, (), native.minimize())
TB_WINDOW_REQUEST(unminimize, (), native.unminimize())
TB_WINDOW_REQUEST(destroy, (), native.destroy())
TB_WINDOW_REQUEST(center, (), native.center())
TB_WINDOW_REQUEST(set_size, (PhysicalSize size), native.set_size(size))
TB_WINDOW_REQUEST(set_size, (LogicalSize size), native.set_logical_size(size))
TB_WINDOW_REQUEST(set_min_size, (std::optional<LogicalSize> size), native.set_min_size(size))
TB_WINDOW_REQUEST(set_position, (PhysicalPosition position), native.set_position(position))
TB_WINDOW_REQUEST(set_always_on_top, (bool on), native.set_always_on_top(on))
TB_WINDOW_REQUEST(set_ignore_cursor_events, (bool ignore), native.set_ignore_cursor_events(ignore))
TB_WINDOW_REQUEST(set_focusable, (bool focusable), native.set_focusable(focusable))
TB_WINDOW_REQUEST(set_background_color, (std::optional<Color> color), native.set_background_color(color))
TB_WINDOW_REQUEST(
    set_webview_background_color, (std::optional<Color> color), native.set_webview_background_color(color))
TB_WINDOW_REQUEST(request_user_attention, (bool on), native.request_user_attention(on))
#undef TB_WINDOW_REQUEST

Result<void> Window::close() const { return m_core->close_window(m_id, m_label); }

#define TB_WINDOW_QUERY(type, name)                                                                          \
    Result<type> Window::name() const                                                                        \
    {                                                                                                        \
        return m_core->window_query<type>(                                                                   \
            m_id, m_label, [](NativeWindow& native) { return native.name(); });                              \
    }

TB_WINDOW_QUERY(bool, is_visible)
TB_WINDOW_QUERY(bool, is_focused)
TB_WINDOW_QUERY(bool, is_minimized)
TB_WINDOW_QUERY(PhysicalSize, inner_size)
TB_WINDOW_QUERY(PhysicalSize, outer_size)
TB_WINDOW_QUERY(PhysicalPosition, inner_position)
TB_WINDOW_QUERY(PhysicalPosition, outer_position)
TB_WINDOW_QUERY(double, scale_factor)
TB_WINDOW_QUERY(std::optional<Monitor>, current_monitor)
TB_WINDOW_QUERY(NativeHandle, native_handle)
#undef TB_WINDOW_QUERY

Result<std::vector<Monitor>> Window::available_monitors() const { return app_handle().available_monitors(); }

Result<std::optional<Monitor>> Window::primary_monitor() const { return app_handle().primary_monitor(); }

// AppHandle ---------------------------------------------------------------------------------------

std::optional<Window> AppHandle::get_window(std::string_view label) const
{
    if (auto slot = m_core->find_slot(label))
        return m_core->make_window(*slot);
    return std::nullopt;
}

std::vector<Window> AppHandle::windows() const
{
    std::vector<std::shared_ptr<AppCore::Slot>> slots;
    {
        std::lock_guard lock(m_core->m_windows_mutex);
        for (auto& [label, slot] : m_core->m_windows)
            slots.push_back(slot);
    }
    std::vector<Window> windows;
    for (auto& slot : slots)
        windows.push_back(m_core->make_window(*slot));
    return windows;
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const
{
    return m_core->create_window(config);
}

Result<std::vector<Monitor>> AppHandle::available_monitors() const
{
    return m_core->call_on_main<std::vector<Monitor>>(
        [core = m_core.get()]() -> Result<std::vector<Monitor>> { return core->m_backend->monitors(); });
}

Result<std::optional<Monitor>> AppHandle::primary_monitor() const
{
    return m_core->call_on_main<std::optional<Monitor>>(
        [core = m_core.get()]() -> Result<std::optional<Monitor>> {
            return core->m_backend->primary_monitor();
        });
}

}
