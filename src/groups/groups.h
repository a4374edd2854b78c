#pragma once

// The squad session as the rest of the program sees it: the group state (one JSON object, never
// holding the membership token) behind one lock, and the request queue into the group worker, the
// only code that talks to the group server.

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace groups {

using base::json::Value;

struct Credentials;

inline constexpr std::string_view kStateEvent = "group-state";
inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr std::chrono::seconds kRequestWait { 12 };

// One request to the worker. Every request gets exactly one answer; a request dropped unanswered
// reads as "group.unavailable" to its caller.
struct Request {
    std::string action;
    Value payload;
    std::promise<Result<Value>> reply;
};

struct Channel;

// The sending end of the worker's bounded queue. The worker ends once every sender is gone.
class RequestSender {
public:
    explicit RequestSender(std::shared_ptr<Channel> channel);
    RequestSender(const RequestSender& other);
    RequestSender& operator=(const RequestSender&) = delete;
    ~RequestSender();
    // Puts the request in without waiting: false when the queue is full or the worker has ended.
    bool try_send(Request& request) const;

private:
    std::shared_ptr<Channel> m_channel;
};

struct Closed { };
struct TimedOut { };

// The worker's receiving end.
class RequestReceiver {
public:
    explicit RequestReceiver(std::shared_ptr<Channel> channel);
    RequestReceiver(RequestReceiver&&) noexcept = default;
    RequestReceiver& operator=(RequestReceiver&&) noexcept = default;
    ~RequestReceiver();
    // The next request within `wait` (none waits not at all), or Closed once no sender is left.
    std::variant<Request, TimedOut, Closed> receive(std::chrono::milliseconds wait);

private:
    std::shared_ptr<Channel> m_channel;
};

std::pair<RequestSender, RequestReceiver> request_channel(std::size_t capacity = kQueueCapacity);

// Where "group-state" goes: every window. Must not take the Groups lock.
using Announce = std::function<void(const Value& state)>;

class Groups {
public:
    Groups(Value initial, RequestSender sender, Announce announce);

    // A copy of the group state (taken over when the lock is poisoned).
    Value state() const;
    // team_rows of the group state, read under the lock without copying it.
    int team_rows() const;

    // Stores `state` and announces it. An "online" state without "chat" keeps the chat of the stored
    // state of the same room.
    void store_state(Value state);

    // Sets "connected" (true only for "online"), "serverUrl" and "displayName" from `session`, then
    // store_state.
    void publish_state(Value state, const Credentials& session);

    // The worker's answer, "group.busy" at once when the request cannot be queued, or
    // "group.unavailable" when no answer comes within `wait`.
    Result<Value> request(
        std::string action, Value payload, std::chrono::milliseconds wait = kRequestWait) const;

private:
    base::Guarded<Value> m_state;
    RequestSender m_sender;
    Announce m_announce;
};

// {"commonQuests":[],"connected":false,"displayName","members":[],"pins":[],"serverUrl",
//  "status":"offline","target":null}
Value offline_state(std::string_view server, std::string_view display_name);

// "group.unavailable", "group.busy", "group.identityChanged", "group.serverError", "group.rateLimited".
bool is_retryable(std::string_view error);

// The address normalised, kept only when it is a loopback address ("127.0.0.1:", "localhost:",
// "[::1]:"); else "group.invalidServer". The self-test's server must be one.
Result<std::string> loopback_address(std::string_view address);

// The body of the "get_group_state" command.
Value get_group_state(const Groups& groups);

// The body of the "group_request" command after its window check: the feature gate (any action but
// "leave" and "disconnect" needs "squad"), then the worker's answer.
Result<Value> group_request(const Groups& groups, std::string_view action, Value payload);

// The number of squad rows the overlay shows for a group state: the members and, when it is not
// among them, the local player, at most 8 people in rows of two from the fifth on.
int team_rows(const Value& state);

}
