#include "groups/session.h"

#include "group_transport/group_transport.h"
#include "support/peak_memory.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <regex>
#include <set>

using base::json::Value;
using groups::Credentials;
using groups::PendingJoin;

TEST(GroupSession, RecordRoundTripsInItsKeyOrder)
{
    Credentials session { "a.example:1", std::string(64, 'f'), "Ann",
        PendingJoin { "join", Value { { "code", "X" } } } };
    auto bytes = groups::write_session(session);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes,
        R"({"url":"a.example:1","token":")" + std::string(64, 'f')
            + R"(","name":"Ann","pending":{"action":"join","payload":{"code":"X"}}})");
    EXPECT_EQ(groups::read_session(*bytes), session);

    session.pending.reset();
    EXPECT_EQ(groups::write_session(session).value(),
        R"({"url":"a.example:1","token":")" + std::string(64, 'f') + R"(","name":"Ann","pending":null})");
    EXPECT_EQ(groups::read_session(R"(["a.example:1","t","Ann",null])")->token, "t") << "the array form";
    EXPECT_FALSE(groups::read_session(R"({"url":"a.example:1"})").has_value());
    EXPECT_FALSE(groups::read_session(R"({"url":"u","token":"t","name":"n","pending":null} x)").has_value());
    EXPECT_FALSE(groups::read_session(R"({"url":"u","token":"t","name":"n","pending":{"action":"join"}})")
                     .has_value());
}

TEST(GroupSession, ClientTokensAreFreshHex)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string token = groups::make_client_token();
        EXPECT_TRUE(std::regex_match(token,
            std::regex(
                "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
            << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_TRUE(std::regex_match(groups::make_uuid(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(GroupSession, UuidTextForms)
{
    const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const char* form : { "0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
             "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
             "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "URN:UUID:0F8FAD5BD9CB469FA16570867728950E" })
        EXPECT_EQ(groups::normalise_uuid(form), canonical) << form;
    for (const char* refused :
        { "", "garbage", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd-9cb-469f-a165-70867728950e",
            "0f8fad5b-d9cb-469f-a165-70867728950g", "{0f8fad5bd9cb469fa16570867728950e" })
        EXPECT_FALSE(groups::normalise_uuid(refused)) << refused;
}

TEST(GroupSession, CreateSeedsFollowTheNavigationMode)
{
    model::Settings settings = model::Settings::make_default();
    settings.mapId = "woods";
    settings.pins = { model::UserPin { "own", "woods", "Own", 1, 2 },
        model::UserPin { "quest-pin:q", "woods", "Quest", 3, 4 } };
    struct Case {
        const char* why;
        std::function<void(model::Settings&)> change;
        Value target;
    };
    const Value own_pin = { { "kind", "pin" }, { "id", "own" }, { "mapId", "woods" } };
    const Case cases[] = {
        { "pin mode with an own pin",
            [](auto& s) {
                s.navigationMode = "pin";
                s.selectedPin = "own";
            },
            own_pin },
        { "pin mode with a quest pin",
            [](auto& s) {
                s.navigationMode = "pin";
                s.selectedPin = "quest-pin:q";
            },
            nullptr },
        { "pin mode with a pin that is gone",
            [](auto& s) {
                s.navigationMode = "pin";
                s.selectedPin = "gone";
            },
            nullptr },
        { "location mode",
            [](auto& s) {
                s.navigationMode = "location";
                s.selectedLocation = "spot";
            },
            Value { { "kind", "location" }, { "id", "spot" }, { "mapId", "woods" } } },
        { "location mode without one",
            [](auto& s) {
                s.navigationMode = "location";
                s.selectedLocation.reset();
            },
            nullptr },
        { "exit mode, automatic extraction off",
            [](auto& s) {
                s.navigationMode = "exit";
                s.autoExtract = false;
                s.selectedExit = "e1";
            },
            Value { { "kind", "exit" }, { "id", "e1" }, { "mapId", "woods" } } },
        { "exit mode, automatic extraction on",
            [](auto& s) {
                s.navigationMode = "exit";
                s.autoExtract = true;
                s.selectedExit = "e1";
            },
            nullptr },
        { "another mode", [](auto& s) { s.navigationMode = "free"; }, nullptr },
    };
    for (const auto& c : cases) {
        model::Settings changed = settings;
        c.change(changed);
        EXPECT_EQ(groups::seed_target(changed), c.target) << c.why;
    }
    auto own = groups::own_pins(settings.pins);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].id, "own");
}

namespace {

// A stored session whose pending payload is an object of `members` empty objects.
std::string session_with_members(std::size_t members)
{
    std::string text
        = R"({"url":"a.example:1","token":"t","name":"n","pending":{"action":"join","payload":{)";
    text.reserve(text.size() + members * 12);
    char key[32];
    for (std::size_t i = 0; i < members; ++i) {
        int length = std::snprintf(key, sizeof key, "%s\"%zu\":{}", i ? "," : "", i);
        text.append(key, static_cast<std::size_t>(length));
    }
    return text + "}}}";
}

}

// The session file is read at every start; its pending payload was one request, so a payload of
// more values than a frame may hold is no session of this program's and is refused before its tree
// is built.
TEST(GroupSession, PayloadOfMoreValuesThanAFrameMayHoldIsRefusedWithinItsBudget)
{
    using support::MiB;
    constexpr std::size_t kMost = group_transport::kMaxFrameValues;
    struct Case {
        const char* why;
        std::size_t members;
        bool read;
    };
    const Case cases[] = {
        { "a payload well within the budget", 1'000, true },
        // The record's own four members and the pending join's two count too.
        { "a payload of as many members as a frame may hold", kMost, false },
        { "a file of 2,000,000 bytes of empty members", 200'000, false },
    };
    for (const auto& c : cases) {
        std::string text = session_with_members(c.members);
        support::PeakMemory window;
        {
            auto session = groups::read_session(text);
            EXPECT_EQ(session.has_value(), c.read) << c.why;
        }
        EXPECT_LE(window.peak(), 16 * MiB) << c.why;
        EXPECT_LE(window.held(), 64 * 1024u) << c.why;
    }
}
