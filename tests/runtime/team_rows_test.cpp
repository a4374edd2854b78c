#include "runtime/runtime.h"

#include "groups/groups.h"
#include "shell/fixture.h"

#include <gtest/gtest.h>

namespace {

using groups::Value;

}

// The overlay's squad rows come from the registered group session's state, and are 0 without one.
TEST(TeamRows, FollowTheGroupSessionOnceItIsRegistered)
{
    shell_test::TempHome home;
    shell_test::RunningApp running;
    EXPECT_EQ(runtime::team_rows(running.app()), 0);

    Value room = { { "roomId", "r1" }, { "status", "online" }, { "selfId", "me" }, { "displayName", "Me" },
        { "members", Value::array({ Value { { "id", "a" } }, Value { { "id", "b" } } }) } };
    auto groups
        = std::make_shared<groups::Groups>(room, groups::request_channel().first, groups::Announce {});
    running.app().manage(groups);
    EXPECT_EQ(runtime::team_rows(running.app()), 3) << "two members and the user, not yet listed";

    Value many = room;
    for (int i = 0; i < 8; ++i)
        many["members"].push_back(Value { { "id", std::to_string(i) } });
    groups->store_state(many);
    EXPECT_EQ(runtime::team_rows(running.app()), 5) << "eight rows at most, shown in two columns";
}
