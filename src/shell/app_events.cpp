#include "shell/app_core.h"

#include <cstdio>

namespace shell {

// Events of the core -----------------------------------------------------------------------------

Result<void> AppCore::emit(std::optional<std::string> target, const std::string& event, RawJson payload,
    std::optional<std::string> from_page)
{
    if (!valid_event_name(event))
        return base::error_message("invalid event name `" + event + "`");
    std::string text = std::move(payload.text);
    auto delivered = run_now_or_post([weak = weak_from_this(), target, event, text] {
        auto core = weak.lock();
        if (!core)
            return;
        std::vector<std::shared_ptr<Slot>> slots;
        {
            std::lock_guard lock(core->m_windows_mutex);
            for (auto& [label, slot] : core->m_windows)
                if (!target || *target == label)
                    slots.push_back(slot);
        }
        for (auto& slot : slots) {
            auto listening = slot->page_listeners.find(event);
            if (listening != slot->page_listeners.end() && !listening->second.empty()
                && core->find_slot(slot->id, slot->label))
                slot->native->deliver_event(event, text);
        }
    });
    if (!delivered)
        return delivered;
    Event copy { event, text, from_page ? EventSource::page : EventSource::backend, from_page.value_or("") };
    // Back-end listeners hear back-end events only, and only those sent to everyone.
    if (target || copy.source != EventSource::backend)
        return {};
    std::vector<std::function<void(const Event&)>> handlers;
    {
        std::lock_guard lock(m_listeners_mutex);
        for (auto& [id, listener] : m_listeners)
            if (listener.first == event)
                handlers.push_back(listener.second);
    }
    if (handlers.empty())
        return {};
    for (auto& handler : handlers) {
        try {
            handler(copy);
        } catch (...) {
            std::fprintf(stderr, "shell: a listener of %s failed\n", event.c_str());
        }
    }
    return {};
}

ListenerId AppCore::listen(const std::string& event, std::function<void(const Event&)> handler)
{
    std::lock_guard lock(m_listeners_mutex);
    ListenerId id = m_next_listener++;
    m_listeners[id] = { event, std::move(handler) };
    return id;
}

void AppCore::unlisten(ListenerId id)
{
    std::lock_guard lock(m_listeners_mutex);
    m_listeners.erase(id);
}

// Window and AppHandle ----------------------------------------------------------------------------

Result<void> Window::emit(const std::string& event, const base::json::Value& payload) const
{
    return m_core->emit(m_label, event, RawJson { dump(payload) });
}

Result<void> Window::emit(const std::string& event, RawJson payload) const
{
    return m_core->emit(m_label, event, std::move(payload));
}

Result<void> AppHandle::emit(const std::string& event, const base::json::Value& payload) const
{
    return m_core->emit(std::nullopt, event, RawJson { dump(payload) });
}

Result<void> AppHandle::emit(const std::string& event, RawJson payload) const
{
    return m_core->emit(std::nullopt, event, std::move(payload));
}

Result<void> AppHandle::emit_to(
    const std::string& label, const std::string& event, const base::json::Value& payload) const
{
    return m_core->emit(label, event, RawJson { dump(payload) });
}

Result<void> AppHandle::emit_to(const std::string& label, const std::string& event, RawJson payload) const
{
    return m_core->emit(label, event, std::move(payload));
}

ListenerId AppHandle::listen(const std::string& event, std::function<void(const Event&)> handler) const
{
    return m_core->listen(event, std::move(handler));
}

void AppHandle::unlisten(ListenerId id) const { m_core->unlisten(id); }

}
