#include "groups/groups.h"
#include "groups/session.h"

#include "client_control/policy.h"
#include "support/expected.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using groups::Groups;
using groups::Value;

namespace {

struct Recorded {
    std::mutex mutex;
    std::vector<Value> states;
    groups::Announce announce()
    {
        return [this](const Value& state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        };
    }
};

Value online(Value room_id, std::optional<Value> chat = std::nullopt)
{
    Value state = { { "status", "online" }, { "roomId", room_id }, { "members", Value::array() },
        { "pins", Value::array() } };
    if (chat)
        state["chat"] = *chat;
    return state;
}

}

TEST(GroupState, OfflineStateHasExactlyItsKeys)
{
    EXPECT_EQ(base::json::to_text(groups::offline_state("a.example:1", "Ann")),
        R"({"commonQuests":[],"connected":false,"displayName":"Ann","members":[],"pins":[],"serverUrl":"a.example:1","status":"offline","target":null})");
}

TEST(GroupState, StoreKeepsTheChatOfTheSameOnlineRoom)
{
    struct Case {
        const char* why;
        Value stored;
        Value next;
        std::optional<Value> chat; // the chat of the stored result, nothing for none
    };
    const Value chat = Value::array({ Value { { "id", "c1" }, { "text", "hi" } } });
    const Case cases[] = {
        { "same room, no chat in the new state", online("r1", chat), online("r1"), chat },
        { "a chat of its own wins", online("r1", chat), online("r1", Value::array()), Value::array() },
        { "another room", online("r1", chat), online("r2"), std::nullopt },
        { "a pending state takes no chat", online("r1", chat),
            Value { { "status", "pending" }, { "roomId", "r1" } }, std::nullopt },
        { "both rooms missing count as null", Value { { "status", "online" }, { "chat", chat } },
            Value { { "status", "online" } }, chat },
        { "a numeric room compares as JSON", online(5, chat), online(5.0), chat },
    };
    for (const auto& c : cases) {
        Recorded recorded;
        auto [sender, receiver] = groups::request_channel();
        Groups groups(c.stored, sender, recorded.announce());
        groups.store_state(c.next);
        Value stored = groups.state();
        if (c.chat)
            EXPECT_EQ(stored["chat"], *c.chat) << c.why;
        else
            EXPECT_FALSE(stored.contains("chat")) << c.why;
        ASSERT_EQ(recorded.states.size(), 1u) << c.why;
        EXPECT_EQ(recorded.states[0], stored) << "the announced state is the stored one: " << c.why;
    }
}

TEST(GroupState, PublishSetsConnectedOnlyForOnline)
{
    auto [sender, receiver] = groups::request_channel();
    Groups groups(groups::offline_state("", ""), sender, {});
    groups::Credentials session { "a.example:1", std::string(64, 'a'), "Ann", std::nullopt };
    groups.publish_state(Value { { "status", "pending" }, { "connected", true } }, session);
    EXPECT_EQ(groups.state()["connected"], false);
    EXPECT_EQ(groups.state()["serverUrl"], "a.example:1");
    EXPECT_EQ(groups.state()["displayName"], "Ann");
    groups.publish_state(Value { { "status", "online" } }, session);
    EXPECT_EQ(groups.state()["connected"], true);
}

TEST(GroupState, QueueHoldsSixtyFourRequests)
{
    auto [sender, receiver] = groups::request_channel();
    std::vector<std::future<Result<Value>>> waiting;
    for (int i = 0; i < 64; ++i) {
        groups::Request request { "action", i, {} };
        waiting.push_back(request.reply.get_future());
        EXPECT_TRUE(sender.try_send(request)) << i;
    }
    groups::Request one_more { "action", 64, {} };
    EXPECT_FALSE(sender.try_send(one_more));

    Groups groups(groups::offline_state("", ""), sender, {});
    EXPECT_EQ(test_support::error_of(groups.request("leave", nullptr)), "group.busy")
        << "a full queue answers at once";
    auto first = receiver.receive(std::chrono::milliseconds(0));
    ASSERT_TRUE(std::holds_alternative<groups::Request>(first));
    EXPECT_EQ(std::get<groups::Request>(first).payload, 0) << "first in, first out";
}

TEST(GroupState, RequestsAnswerUnavailableWhenDroppedOrLateAndBusyOnceTheWorkerEnded)
{
    auto [sender, receiver] = groups::request_channel();
    auto groups = std::make_shared<Groups>(groups::offline_state("", ""), sender, groups::Announce {});

    std::thread worker([&receiver] {
        for (int i = 0; i < 2; ++i) {
            auto got = receiver.receive(std::chrono::seconds(5));
            auto* request = std::get_if<groups::Request>(&got);
            if (request && request->action == "answer")
                request->reply.set_value(Value("answered"));
            // any other request is dropped here without an answer
        }
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::error_of(groups->request("drop", nullptr)), "group.unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "no wait for the limit";
    EXPECT_EQ(groups->request("answer", nullptr), Value("answered"));
    worker.join();

    EXPECT_EQ(test_support::error_of(groups->request("late", nullptr, std::chrono::milliseconds(20))),
        "group.unavailable");
    {
        auto gone = std::move(receiver);
    }
    EXPECT_EQ(test_support::error_of(groups->request("leave", nullptr)), "group.busy");
}

TEST(GroupState, ReceiverSeesClosedOnceEverySenderIsGone)
{
    auto channel = std::make_unique<std::pair<groups::RequestSender, groups::RequestReceiver>>(
        groups::request_channel());
    groups::RequestReceiver receiver = std::move(channel->second);
    auto copy = std::make_unique<groups::RequestSender>(channel->first);
    channel.reset();
    EXPECT_TRUE(std::holds_alternative<groups::TimedOut>(receiver.receive(std::chrono::milliseconds(1))))
        << "a copy still sends";
    copy.reset();
    EXPECT_TRUE(std::holds_alternative<groups::Closed>(receiver.receive(std::chrono::milliseconds(1))));
}

TEST(GroupState, GroupRequestGateLetsLeaveAndDisconnectThrough)
{
    client_control::Policy off;
    off.revision = 1'000'000;
    off.features["squad"] = false;
    client_control::apply(client_control::Host {}, std::nullopt, off);

    auto [sender, receiver] = groups::request_channel();
    Groups groups(groups::offline_state("", ""), sender, {});
    EXPECT_EQ(test_support::error_of(groups::group_request(groups, "join", Value::object())),
        "This feature is temporarily unavailable.");
    std::thread worker([&] {
        for (int i = 0; i < 2; ++i) {
            auto got = receiver.receive(std::chrono::seconds(5));
            if (auto* request = std::get_if<groups::Request>(&got))
                request->reply.set_value(Value(request->action));
        }
    });
    EXPECT_EQ(groups::group_request(groups, "leave", Value::object()), Value("leave"));
    EXPECT_EQ(groups::group_request(groups, "disconnect", Value::object()), Value("disconnect"));
    worker.join();

    client_control::Policy on;
    on.revision = 1'000'001;
    client_control::apply(client_control::Host {}, std::nullopt, on);
}

TEST(GroupState, RetryableErrors)
{
    for (const char* error : { "group.unavailable", "group.busy", "group.identityChanged",
             "group.serverError", "group.rateLimited" })
        EXPECT_TRUE(groups::is_retryable(error)) << error;
    for (const char* error : { "group.sessionExpired", "group.roomNotFound", "group.", "", "group.Busy" })
        EXPECT_FALSE(groups::is_retryable(error)) << error;
}

TEST(GroupState, LoopbackAddresses)
{
    EXPECT_EQ(groups::loopback_address(" 127.0.0.1:0443 "), "127.0.0.1:443");
    EXPECT_EQ(groups::loopback_address("LOCALHOST:9"), "localhost:9");
    EXPECT_EQ(groups::loopback_address("[::1]:9"), "[::1]:9");
    for (const char* refused :
        { "127.0.0.2:9", "group.example:9", "localhost.example:9", "[::2]:9", "127.0.0.1" })
        EXPECT_EQ(test_support::error_of(groups::loopback_address(refused)), "group.invalidServer")
            << refused;
}

TEST(GroupState, TeamRows)
{
    auto people = [](int count, bool self_listed) {
        Value members = Value::array();
        for (int i = 0; i < count; ++i)
            members.push_back(Value { { "id", i == 0 && self_listed ? "me" : "m" + std::to_string(i) } });
        return Value { { "roomId", "r" }, { "status", "online" }, { "selfId", "me" }, { "displayName", "Me" },
            { "members", members } };
    };
    struct Case {
        const char* why;
        Value state;
        int rows;
    };
    const Case cases[] = {
        { "not in a room", Value { { "members", Value::array({ 1, 2 }) } }, 0 },
        { "expired", Value { { "roomId", "r" }, { "status", "expired" }, { "members", Value::array({ 1 }) } },
            0 },
        { "alone, listed", people(1, true), 1 },
        { "alone, not listed", people(0, false), 1 },
        { "four listed", people(4, true), 4 },
        { "four and self", people(4, false), 3 },
        { "seven listed", people(7, true), 4 },
        { "nine are counted as eight", people(9, true), 5 },
        { "members not an array",
            Value { { "roomId", "r" }, { "selfId", "me" }, { "displayName", "Me" }, { "members", 3 } }, 1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(groups::team_rows(c.state), c.rows) << c.why;
}
