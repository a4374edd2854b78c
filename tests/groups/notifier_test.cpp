#include "groups/notifier.h"

#include <gtest/gtest.h>

using groups::GroupToast;
using groups::Notifier;
using groups::Value;

namespace {

Value request(const std::string& id, std::optional<std::string> name = "Bo")
{
    Value entry = { { "id", id } };
    if (name)
        entry["name"] = *name;
    return entry;
}

Value message(
    const std::string& id, Value member, std::optional<std::string> name, std::optional<std::string> text)
{
    Value entry = { { "id", id }, { "memberId", member } };
    if (name)
        entry["name"] = *name;
    if (text)
        entry["text"] = *text;
    return entry;
}

Value room(Value requests, Value chat, std::string room_id = "r1", std::string status = "online")
{
    return { { "status", status }, { "roomId", room_id }, { "selfId", "me" }, { "pendingRequests", requests },
        { "chat", chat } };
}

struct Memory {
    Notifier notifier;
    model::Settings settings = model::Settings::make_default();
    int settings_reads = 0;
    std::vector<GroupToast> pass(const Value& state)
    {
        return notifier.pass(state, [this] {
            ++settings_reads;
            return settings;
        });
    }
};

const Value none = Value::array();

}

TEST(GroupNotifier, WhatIsThereOnArrivalIsSeen)
{
    Memory run;
    Value requests = Value::array({ request("a"), request("b"), request("c") });
    Value chat = Value::array();
    for (int i = 0; i < 10; ++i)
        chat.push_back(message("m" + std::to_string(i), "other", "Cy", "hello"));
    EXPECT_TRUE(run.pass(room(requests, chat)).empty());
    EXPECT_EQ(run.settings_reads, 0) << "the arrival pass reads no settings";
    requests.push_back(request("d", "Dee"));
    auto toasts = run.pass(room(requests, chat));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], (GroupToast { "Squad join request", "Dee", true }));
}

TEST(GroupNotifier, JoinRequestToasts)
{
    struct Case {
        const char* why;
        std::string language;
        Value requests;
        GroupToast toast;
    };
    const Case cases[] = {
        { "two new requests", "en", Value::array({ request("x", "Ann"), request("y") }),
            { "Squad join request", "Ann +1", true } },
        { "three new requests", "en", Value::array({ request("x", "Ann"), request("y"), request("z") }),
            { "Squad join request", "Ann +2", true } },
        { "no name", "en", Value::array({ request("x", std::nullopt) }),
            { "Squad join request", "Player", true } },
        { "German", "de", Value::array({ request("x", std::nullopt) }),
            { "Gruppenanfrage", "Player", true } },
        { "Turkish", "tr", Value::array({ request("x") }), { "Gruba katılma isteği", "Bo", true } },
        { "a regional code has no dictionary", "de-AT", Value::array({ request("x") }),
            { "Squad join request", "Bo", true } },
        { "markup stays text", "en", Value::array({ request("x", "<b>Ann</b> & co") }),
            { "Squad join request", "<b>Ann</b> & co", true } },
    };
    for (const auto& c : cases) {
        Memory run;
        run.settings.language = c.language;
        run.pass(room(none, none));
        auto toasts = run.pass(room(c.requests, none));
        ASSERT_EQ(toasts.size(), 1u) << c.why;
        EXPECT_EQ(toasts[0], c.toast) << c.why;
    }
}

TEST(GroupNotifier, RussianTitleComesFromTheDictionary)
{
    Memory run;
    run.settings.language = "ru";
    run.pass(room(none, none));
    auto toasts = run.pass(room(Value::array({ request("x") }), none));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_NE(toasts[0].title, "Squad join request");
    EXPECT_FALSE(toasts[0].title.empty());
}

TEST(GroupNotifier, ChatToasts)
{
    std::string multibyte;
    for (int i = 0; i < 300; ++i)
        multibyte += "\xc3\xa9";
    std::string expected;
    for (int i = 0; i < 180; ++i)
        expected += "\xc3\xa9";
    struct Case {
        const char* why;
        Value chat;
        std::optional<GroupToast> toast;
        Value self = "me";
    };
    const Case cases[] = {
        { "one message of another member", Value::array({ message("1", "other", "Cy", "hi") }),
            GroupToast { "Tollenbrook · Cy", "hi", true } },
        { "the user's own message", Value::array({ message("1", "me", "Me", "hi") }), std::nullopt },
        { "three new: the last one",
            Value::array({ message("1", "o", "A", "one"), message("2", "o", "B", "two"),
                message("3", "o", "C", "three") }),
            GroupToast { "Tollenbrook · C", "three", true } },
        { "no name, no text", Value::array({ message("1", "o", std::nullopt, std::nullopt) }),
            GroupToast { "Tollenbrook · Squad", "", true } },
        { "300 characters cut to 180, never inside one", Value::array({ message("1", "o", "A", multibyte) }),
            GroupToast { "Tollenbrook · A", expected, true } },
        { "a message without an id is never new",
            Value::array({ Value { { "memberId", "o" }, { "text", "x" } } }), std::nullopt },
        { "markup stays text", Value::array({ message("1", "o", "<i>A</i>", "<a href='x'>y</a>") }),
            GroupToast { "Tollenbrook · <i>A</i>", "<a href='x'>y</a>", true } },
    };
    for (const auto& c : cases) {
        Memory run;
        run.pass(room(none, none));
        auto toasts = run.pass(room(none, c.chat));
        if (!c.toast) {
            EXPECT_TRUE(toasts.empty()) << c.why;
            continue;
        }
        ASSERT_EQ(toasts.size(), 1u) << c.why;
        EXPECT_EQ(toasts[0], *c.toast) << c.why;
    }

    // Without "selfId" and "memberId" the message counts as the user's own.
    Memory run;
    Value state = room(none, none);
    state.erase("selfId");
    run.pass(state);
    state["chat"] = Value::array({ Value { { "id", "1" }, { "text", "x" } } });
    EXPECT_TRUE(run.pass(state).empty());
}

TEST(GroupNotifier, SwitchesSoundAndMemory)
{
    Memory run;
    run.pass(room(none, none));
    run.settings.notifications.joinRequests = false;
    EXPECT_TRUE(run.pass(room(Value::array({ request("a") }), none)).empty());
    run.settings.notifications.joinRequests = true;
    EXPECT_TRUE(run.pass(room(Value::array({ request("a") }), none)).empty()) << "seen while switched off";

    run.settings.notifications.sound = false;
    auto both = run.pass(room(
        Value::array({ request("a"), request("b", "Bee") }), Value::array({ message("1", "o", "O", "t") })));
    ASSERT_EQ(both.size(), 2u) << "one for the requests, one for the chat";
    EXPECT_FALSE(both[0].sound);
    EXPECT_EQ(both[0].body, "Bee");
    EXPECT_FALSE(both[1].sound);

    // Removed, then listed again: announced again.
    run.pass(room(none, none));
    EXPECT_EQ(run.pass(room(Value::array({ request("a") }), none)).size(), 1u);

    // Offline passes keep the memory: what came meanwhile is announced once back online.
    run.pass(room(Value::array({ request("a") }), none, "r1", "reconnecting"));
    EXPECT_EQ(run.pass(room(Value::array({ request("a"), request("c") }), none)).size(), 1u);

    // Another room: silent reset.
    EXPECT_TRUE(run.pass(room(Value::array({ request("z") }), none, "r2")).empty());
}
