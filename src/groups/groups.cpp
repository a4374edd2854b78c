#include "groups/groups.h"

#include "base/error.h"
#include "base/result.h"
#include "client_config/client_config.h"
#include "client_control/policy.h"
#include "groups/session.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace groups {

struct Channel {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Request> queue;
    std::size_t capacity = kQueueCapacity;
    std::size_t senders = 0;
    bool receiver_gone = false;
};

RequestSender::RequestSender(std::shared_ptr<Channel> channel)
    : m_channel(std::move(channel))
{
    std::lock_guard lock(m_channel->mutex);
    ++m_channel->senders;
}

RequestSender::RequestSender(const RequestSender& other)
    : RequestSender(other.m_channel)
{
}

RequestSender::~RequestSender()
{
    std::lock_guard lock(m_channel->mutex);
    --m_channel->senders;
    m_channel->arrived.notify_all();
}

bool RequestSender::try_send(Request& request) const
{
    std::lock_guard lock(m_channel->mutex);
    if (m_channel->receiver_gone || m_channel->queue.size() >= m_channel->capacity)
        return false;
    m_channel->queue.push_back(std::move(request));
    m_channel->arrived.notify_one();
    return true;
}

RequestReceiver::RequestReceiver(std::shared_ptr<Channel> channel)
    : m_channel(std::move(channel))
{
}

RequestReceiver::~RequestReceiver()
{
    if (!m_channel)
        return;
    std::deque<Request> unanswered;
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->receiver_gone = true;
        unanswered.swap(m_channel->queue);
    }
    // Dropped here, outside the lock: their callers see "group.unavailable" at once.
}

std::variant<Request, TimedOut, Closed> RequestReceiver::receive(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_channel->mutex);
    m_channel->arrived.wait_for(
        lock, wait, [&] { return !m_channel->queue.empty() || m_channel->senders == 0; });
    if (!m_channel->queue.empty()) {
        Request request = std::move(m_channel->queue.front());
        m_channel->queue.pop_front();
        return request;
    }
    if (m_channel->senders == 0)
        return Closed {};
    return TimedOut {};
}

std::pair<RequestSender, RequestReceiver> request_channel(std::size_t capacity)
{
    auto channel = std::make_shared<Channel>();
    channel->capacity = capacity;
    return { RequestSender(channel), RequestReceiver(channel) };
}

Groups::Groups(Value initial, RequestSender sender, Announce announce)
    : m_state(std::move(initial))
    , m_sender(std::move(sender))
    , m_announce(std::move(announce))
{
}

Value Groups::state() const { return *m_state.read_taking_over(); }

int Groups::team_rows() const { return groups::team_rows(*m_state.read_taking_over()); }

void Groups::store_state(Value state)
{
    {
        auto stored = m_state.lock_taking_over();
        auto is_online = [](const Value& value) {
            auto status = value.find("status");
            return status != value.end() && status->is_string()
                && status->get_ref<const std::string&>() == "online";
        };
        auto member_or_null = [](const Value& value, const char* key) {
            auto found = value.find(key);
            return found == value.end() ? Value(nullptr) : *found;
        };
        if (state.is_object() && stored->is_object() && is_online(state) && !state.contains("chat")
            && stored->contains("chat")
            && member_or_null(*stored, "roomId") == member_or_null(state, "roomId"))
            state["chat"] = (*stored)["chat"];
        *stored = state;
    }
    if (m_announce)
        m_announce(state);
}

void Groups::publish_state(Value state, const Credentials& session)
{
    if (!state.is_object())
        state = Value::object();
    auto status = state.find("status");
    state["connected"]
        = status != state.end() && status->is_string() && status->get_ref<const std::string&>() == "online";
    state["serverUrl"] = session.url;
    state["displayName"] = session.name;
    store_state(std::move(state));
}

Result<Value> Groups::request(std::string action, Value payload, std::chrono::milliseconds wait) const
{
    Request request { std::move(action), std::move(payload), {} };
    auto answer = request.reply.get_future();
    if (!m_sender.try_send(request))
        return base::error_message("group.busy");
    if (answer.wait_for(wait) != std::future_status::ready)
        return base::error_message("group.unavailable");
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return base::error_message("group.unavailable");
    }
}

Value offline_state(std::string_view server, std::string_view display_name)
{
    Value state = Value::object();
    state["commonQuests"] = Value::array();
    state["connected"] = false;
    state["displayName"] = std::string(display_name);
    state["members"] = Value::array();
    state["pins"] = Value::array();
    state["serverUrl"] = std::string(server);
    state["status"] = "offline";
    state["target"] = nullptr;
    return state;
}

bool is_retryable(std::string_view error)
{
    return error == "group.unavailable" || error == "group.busy" || error == "group.identityChanged"
        || error == "group.serverError" || error == "group.rateLimited";
}

Result<std::string> loopback_address(std::string_view address)
{
    auto normalised = client_config::group_server_address(address);
    if (!normalised)
        return normalised;
    for (std::string_view prefix : { "127.0.0.1:", "localhost:", "[::1]:" }) {
        if (normalised->starts_with(prefix))
            return normalised;
    }
    return base::error_message("group.invalidServer");
}

Value get_group_state(const Groups& groups) { return groups.state(); }

Result<Value> group_request(const Groups& groups, std::string_view action, Value payload)
{
    if (action != "leave" && action != "disconnect") {
        TRY(client_control::require("squad"));
    }
    return groups.request(std::string(action), std::move(payload));
}

int team_rows(const Value& state)
{
    if (!state.is_object())
        return 0;
    auto room = state.find("roomId");
    if (room == state.end() || !room->is_string())
        return 0;
    auto status = state.find("status");
    if (status != state.end() && status->is_string() && status->get_ref<const std::string&>() == "expired")
        return 0;
    auto members = state.find("members");
    auto self_id = state.find("selfId");
    auto name = state.find("displayName");
    std::size_t count = members != state.end() && members->is_array() ? members->size() : 0;
    bool self_listed = false;
    if (self_id != state.end() && members != state.end() && members->is_array()) {
        self_listed = std::any_of(members->begin(), members->end(), [&](const Value& member) {
            auto id = member.is_object() ? member.find("id") : member.end();
            return member.is_object() && id != member.end() && *id == *self_id;
        });
    }
    bool self = self_id != state.end() && self_id->is_string() && name != state.end() && name->is_string()
        && !self_listed;
    std::size_t people = std::min<std::size_t>(count + (self ? 1 : 0), 8);
    return static_cast<int>(people < 5 ? people : people / 2 + 1);
}

}
