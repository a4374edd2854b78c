#include "groups/start.h"

#include "engine/map_catalog.h"
#include "engine/start.h"
#include "platform/fake_desktop.h"
#include "platform/protected_file.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

using groups::Value;
using test_support::ScopedEnvironment;
using test_support::TempFolder;

namespace {

class GroupSessionStep : public ::testing::Test {
protected:
    TempFolder temp;
    ScopedEnvironment home { "HOME", (temp / "home").string() };
    ScopedEnvironment data { "XDG_DATA_HOME", (temp / "home/.local/share").string() };
    std::filesystem::path file = temp / "group-session.bin";

    void store(const std::string& url)
    {
        groups::Credentials session { url, std::string(64, 'a'), "Ann", std::nullopt };
        ASSERT_TRUE(
            platform::write_protected_file(file, groups::kSessionRole, groups::write_session(session).value())
                .has_value());
    }
};

engine::Shared built_in_engine()
{
    platform::FakeDesktop desktop;
    return engine::share(
        engine::make_engine(model::Settings::make_default(), engine::load_map_catalog().value(), desktop));
}

}

TEST_F(GroupSessionStep, StoredSessionIsKeptOnlyForTheCurrentServer)
{
    EXPECT_FALSE(groups::stored_session(file, "127.0.0.1:9")) << "no file";
    store("127.0.0.1:9");
    EXPECT_TRUE(groups::stored_session(file, "127.0.0.1:9"));
    EXPECT_FALSE(groups::stored_session(file, "127.0.0.1:10")) << "another server";
    EXPECT_FALSE(groups::stored_session(file, "")) << "no server configured";
    store(" 127.0.0.1:9");
    EXPECT_FALSE(groups::stored_session(file, "127.0.0.1:9")) << "white space around the stored url";
    test_support::write_file(file, R"({"url":"127.0.0.1:9","token":"t","name":"n","pending":null})");
    EXPECT_FALSE(groups::stored_session(file, "127.0.0.1:9")) << "not a protected file";
}

TEST_F(GroupSessionStep, SessionOfTheFormerAddressMovesToTheProductionAddress)
{
    client_config::ClientConfig config;
    config.groupServerFingerprint = std::string(64, 'c');
    config.groupServerMigration = { "192.0.2.10:8787", "group.example.test:8787", std::string(64, 'c') };
    const std::string production = "group.example.test:8787";

    store("192.0.2.10:8787");
    auto moved = groups::stored_session(file, production, config);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->url, production);
    EXPECT_EQ(moved->token, std::string(64, 'a'));
    auto written = groups::read_session(platform::read_protected_file(file, groups::kSessionRole).value());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->url, production) << "written back";

    struct Case {
        const char* why;
        std::string server;
        std::string fingerprint;
    };
    for (const auto& c : { Case { "another certificate", production, std::string(64, 'd') },
             Case { "another current address", "group.other.test:8787", std::string(64, 'c') } }) {
        store("192.0.2.10:8787");
        config.groupServerFingerprint = c.fingerprint;
        EXPECT_FALSE(groups::stored_session(file, c.server, config)) << c.why;
        EXPECT_EQ(
            groups::read_session(platform::read_protected_file(file, groups::kSessionRole).value())->url,
            "192.0.2.10:8787")
            << c.why << ": the file stays";
    }
}

TEST_F(GroupSessionStep, InitialState)
{
    auto engine = built_in_engine();
    groups::Credentials session { "127.0.0.1:9", std::string(64, 'a'), "Ann", std::nullopt };

    EXPECT_EQ(groups::initial_state("127.0.0.1:9", std::nullopt,
                  Value { { "members", Value::array() }, { "pins", Value::array() } }, engine),
        groups::offline_state("127.0.0.1:9", ""))
        << "without a session a resumed state is dropped";

    Value expected = groups::offline_state("127.0.0.1:9", "Ann");
    expected["status"] = "reconnecting";
    EXPECT_EQ(groups::initial_state("127.0.0.1:9", session, std::nullopt, engine), expected);

    Value resumed = { { "status", "online" }, { "connected", true }, { "roomId", "r" },
        { "members", Value::array() }, { "pins", Value::array() } };
    Value from_resumed = resumed;
    from_resumed["status"] = "reconnecting";
    from_resumed["connected"] = false;
    EXPECT_EQ(groups::initial_state("127.0.0.1:9", session, resumed, engine), from_resumed);

    Value refused = resumed;
    refused["members"] = Value::array({ 1 });
    EXPECT_EQ(groups::initial_state("127.0.0.1:9", session, refused, engine), expected)
        << "a resumed state the check refuses is not used";
}

TEST_F(GroupSessionStep, SelfTestServerComesFromTheEnvironmentAndMustBeLoopback)
{
    {
        ScopedEnvironment unset(std::string(groups::kGroupSmokeVariable), std::nullopt);
        EXPECT_EQ(groups::server_address(true), "");
    }
    struct Case {
        const char* value;
        const char* address;
    };
    const Case cases[] = {
        { "127.0.0.1:0443", "127.0.0.1:443" },
        { "localhost:9", "localhost:9" },
        { "[::1]:9", "[::1]:9" },
        { "group.example:9", "" },
        { "10.0.0.1:9", "" },
        { "garbage", "" },
    };
    for (const auto& c : cases) {
        ScopedEnvironment value(std::string(groups::kGroupSmokeVariable), c.value);
        EXPECT_EQ(groups::server_address(true), c.address) << c.value;
    }
    ScopedEnvironment value(std::string(groups::kGroupSmokeVariable), "127.0.0.1:9");
    EXPECT_EQ(groups::server_address(false), groups::server_address(false)) << "normal mode ignores it";
    EXPECT_NE(groups::server_address(false), "127.0.0.1:9");
}
