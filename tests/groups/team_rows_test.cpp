// The overlay's squad rows as the group session counts them.

#include "groups/groups.h"

#include <gtest/gtest.h>

namespace {

using groups::Value;

Value room(int members, bool self_listed = true)
{
    Value list = Value::array();
    for (int i = 0; i < members; ++i)
        list.push_back({ { "id", "m" + std::to_string(i) } });
    return { { "roomId", "r1" }, { "selfId", self_listed ? "m0" : "me" }, { "displayName", "Me" },
        { "members", list } };
}

TEST(TeamRows, PeopleInTheRoomGiveTheirRows)
{
    struct Case {
        const char* why;
        Value group;
        int rows;
    };
    const Case cases[] = {
        { "no room", Value { { "members", Value::array() } }, 0 },
        { "not an object", Value::array(), 0 },
        { "expired room",
            [] {
                auto g = room(3);
                g["status"] = "expired";
                return g;
            }(),
            0 },
        { "alone", room(1), 1 },
        { "two", room(2), 2 },
        { "four", room(4), 4 },
        { "five are three rows", room(5), 3 },
        { "six", room(6), 4 },
        { "seven", room(7), 4 },
        { "eight", room(8), 5 },
        { "nine count as eight", room(9), 5 },
        { "self not listed counts once more", room(2, false), 3 },
        { "members not a list: self only",
            [] {
                auto g = room(0, false);
                g["members"] = 3;
                return g;
            }(),
            1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(groups::team_rows(c.group), c.rows) << c.why;
}

// The session answers the rows of the state it holds, as it changes.
TEST(TeamRows, FollowTheSessionsState)
{
    Value state = { { "roomId", "r1" }, { "status", "online" }, { "selfId", "me" }, { "displayName", "Me" },
        { "members", Value::array({ Value { { "id", "a" } }, Value { { "id", "b" } } }) } };
    auto session
        = std::make_shared<groups::Groups>(state, groups::request_channel().first, groups::Announce {});
    EXPECT_EQ(session->team_rows(), 3) << "two members and the user, not yet listed";

    Value many = state;
    for (int i = 0; i < 8; ++i)
        many["members"].push_back(Value { { "id", std::to_string(i) } });
    session->store_state(many);
    EXPECT_EQ(session->team_rows(), 5) << "eight rows at most, shown in two columns";
}

}
