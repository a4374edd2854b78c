#pragma once

// The group notifier: a thread that watches the group state and raises a desktop notification when,
// in the room the user is in, a join request arrives or another member writes in the chat.

#include "engine/engine.h"
#include "groups/groups.h"
#include "model/settings.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace groups {

struct GroupToast {
    std::string title;
    std::string body; // plain text: names and messages of other members are never markup
    bool sound = true;

    bool operator==(const GroupToast&) const = default;
};

// The notifier's memory and one pass over a group state.
class Notifier {
public:
    // The toasts for what is new since the last online pass in the same room. The settings are read
    // only when they are needed.
    std::vector<GroupToast> pass(
        const base::json::Value& state, const std::function<model::Settings()>& settings);

private:
    std::string m_room;
    std::set<std::string> m_seen_requests;
    std::set<std::string> m_seen_messages;
};

// The thread body: one pass every 800 ms, for ever. `send` gets each toast with no lock held.
[[noreturn]] void notify_loop(
    std::shared_ptr<Groups> groups, engine::Shared engine, std::function<void(const GroupToast&)> send);

}
