#include "groups/notifier.h"

#include "notifications/notifications.h"

#include <thread>

namespace groups {

namespace json = base::json;

namespace {

    constexpr std::size_t kChatCharacters = 180;

    const json::Value* list_of(const json::Value& state, const char* key)
    {
        auto found = state.find(key);
        return found != state.end() && found->is_array() ? &*found : nullptr;
    }

    std::optional<std::string> text_member(const json::Value& entry, const char* key)
    {
        if (!entry.is_object())
            return std::nullopt;
        auto found = entry.find(key);
        if (found == entry.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    }

    std::set<std::string> ids_of(const json::Value* list)
    {
        std::set<std::string> ids;
        if (list) {
            for (const auto& entry : *list) {
                if (auto id = text_member(entry, "id"))
                    ids.insert(*id);
            }
        }
        return ids;
    }

    // The first `count` characters of UTF-8 text, never splitting one.
    std::string first_characters(const std::string& text, std::size_t count)
    {
        std::size_t seen = 0;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
                if (seen == count)
                    return text.substr(0, at);
                ++seen;
            }
        }
        return text;
    }

    std::string join_request_title(const std::string& language)
    {
        if (language == "de")
            return "Gruppenanfrage";
        if (language == "tr")
            return "Gruba katılma isteği";
        return notifications::translate(language, "Squad join request");
    }

}

std::vector<GroupToast> Notifier::pass(
    const json::Value& state, const std::function<model::Settings()>& settings)
{
    std::vector<GroupToast> toasts;
    if (!state.is_object() || text_member(state, "status") != "online")
        return toasts;
    std::string room = text_member(state, "roomId").value_or("");
    const json::Value* requests = list_of(state, "pendingRequests");
    const json::Value* chat = list_of(state, "chat");
    if (room != m_room) {
        m_room = room;
        m_seen_requests = ids_of(requests);
        m_seen_messages = ids_of(chat);
        return toasts;
    }

    model::Settings current = settings();
    if (current.notifications.joinRequests && requests) {
        std::vector<const json::Value*> fresh;
        for (const auto& entry : *requests) {
            auto id = text_member(entry, "id");
            if (id && !m_seen_requests.contains(*id))
                fresh.push_back(&entry);
        }
        if (!fresh.empty()) {
            std::string body = text_member(*fresh.front(), "name").value_or("Player");
            if (fresh.size() >= 2)
                body += " +" + std::to_string(fresh.size() - 1);
            toasts.push_back({ join_request_title(current.language), body, current.notifications.sound });
        }
    }
    if (current.notifications.chatMessages && chat) {
        auto self = state.find("selfId");
        json::Value self_id = self == state.end() ? json::Value(nullptr) : *self;
        const json::Value* newest = nullptr;
        for (const auto& entry : *chat) {
            auto id = text_member(entry, "id");
            if (!id || m_seen_messages.contains(*id))
                continue;
            auto member = entry.find("memberId");
            json::Value member_id = member == entry.end() ? json::Value(nullptr) : *member;
            if (member_id != self_id)
                newest = &entry;
        }
        if (newest) {
            std::string title = "Tollenbrook · " + text_member(*newest, "name").value_or("Squad");
            std::string body = first_characters(text_member(*newest, "text").value_or(""), kChatCharacters);
            toasts.push_back({ title, body, current.notifications.sound });
        }
    }
    m_seen_requests = ids_of(requests);
    m_seen_messages = ids_of(chat);
    return toasts;
}

void notify_loop(
    std::shared_ptr<Groups> groups, engine::Shared engine, std::function<void(const GroupToast&)> send)
{
    Notifier notifier;
    auto settings = [&] {
        auto locked = engine->lock_taking_over();
        return locked->settings;
    };
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        for (const auto& toast : notifier.pass(groups->state(), settings))
            send(toast);
    }
}

}
