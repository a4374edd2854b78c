#include "fixture.h"

#include "support/peak_memory.h"

#include <future>

namespace obs_test {
namespace {

    using obs::Value;

    class Service : public ObsTest { };

    TEST_F(Service, PairingCreatesAnEnabledChannelAndSavesWhatTheServiceAnswered)
    {
        auto state = open(false);
        auto paired = obs::pair(*state, false, true);
        ASSERT_TRUE(paired) << paired.error();
        auto requests = server().requests(Route::channels);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        EXPECT_FALSE(requests[0].header("user-agent"));
        EXPECT_FALSE(requests[0].header("authorization"));
        auto sent = obs::default_options();
        sent["enabled"] = true;
        EXPECT_EQ(requests[0].body, base::json::to_text(Value { { "options", sent } }));

        auto channel = server().channels().at(0);
        EXPECT_TRUE(paired->paired);
        EXPECT_EQ(paired->url, service().site + "/obs#" + channel.id + "." + channel.read_token);
        EXPECT_EQ(paired->options["enabled"], true);
        EXPECT_EQ(paired->status, "ready");
        auto stored = obs::load(app_data()).record;
        EXPECT_EQ(stored.channel, channel.id);
        EXPECT_EQ(stored.writeToken, channel.write_token);

        // Paired already and no renewal: the status without a request.
        auto again = obs::pair(*state, false, true);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->url, paired->url);
        EXPECT_EQ(server().requests(Route::channels).size(), 1u);
    }

    TEST_F(Service, RenewalRevokesTheOldChannelOnlyAfterTheNewOneIsSaved)
    {
        auto state = open(false);
        ASSERT_TRUE(obs::pair(*state, false, true));
        auto old = server().channels().at(0);
        // The revoke fails, slowly; when it arrives the new channel is in the file already.
        server().queue(Route::publish, Behaviour { .status = 500, .delay = 500ms });
        auto renewal = std::async(std::launch::async, [&] { return obs::pair(*state, true, true); });
        ASSERT_TRUE(server().wait_for_requests(Route::publish, 1, 10s));
        auto channels = server().channels();
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(obs::load(app_data()).record.channel, channels[1].id);
        auto renewed = renewal.get();
        ASSERT_TRUE(renewed) << renewed.error();
        EXPECT_EQ(renewed->url, service().site + "/obs#" + channels[1].id + "." + channels[1].read_token);
        auto revokes = server().requests(Route::publish);
        ASSERT_EQ(revokes.size(), 1u);
        EXPECT_EQ(revokes[0].header("authorization"), "Bearer " + old.write_token);
        EXPECT_EQ(revokes[0].json["kind"], "revoke");
        EXPECT_EQ(revokes[0].json["channel"], old.id);
        EXPECT_TRUE(revokes[0].json["result"].is_null());
        EXPECT_EQ(revokes[0].body.substr(0, 11), R"({"channel":)");

        // A revoke that goes through retires the channel on the service.
        ASSERT_TRUE(obs::pair(*state, true, true));
        EXPECT_TRUE(server().channels().at(1).revoked);
        EXPECT_FALSE(server().channels().at(2).revoked);
    }

    TEST_F(Service, PairingFailuresLeaveTheSystemUnpaired)
    {
        const std::string good_reply = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","readToken":")"
            + std::string(43, 'r') + R"(","writeToken":")" + std::string(43, 'w') + "\"";
        struct Row {
            const char* name;
            Behaviour behaviour;
            const char* error;
        };
        const Row rows[] = {
            { "503_is_unavailable", { .status = 503 }, "obs.unavailable" },
            { "404_is_unavailable", { .status = 404 }, "obs.unavailable" },
            { "504_is_unavailable", { .status = 504 }, "obs.unavailable" },
            { "429_is_the_rate_limit", { .status = 429 }, "obs.rateLimit" },
            { "500_is_a_network_failure", { .status = 500 }, "obs.network" },
            { "a_redirect_is_not_followed", { .location = server().origin() + "/api/obs/channels" },
                "obs.network" },
            { "read_token_of_42_characters",
                { .body = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","readToken":")"
                        + std::string(42, 'r') + R"(","writeToken":")" + std::string(43, 'w') + "\"}" },
                "obs.network" },
            { "id_that_is_no_uuid",
                { .body = R"({"id":"c1","readToken":")" + std::string(43, 'r') + R"(","writeToken":")"
                        + std::string(43, 'w') + "\"}" },
                "obs.network" },
            { "reply_that_is_not_json", { .body = "<html>" }, "obs.network" },
            { "reply_with_trailing_text", { .body = good_reply + "}}" }, "obs.network" },
            { "options_with_an_unknown_theme", { .body = good_reply + R"(,"options":{"theme":"neon"}})" },
                "obs.options" },
            { "declared_length_above_the_limit", { .body = good_reply + "}", .stated_length = 8'193 },
                "obs.network" },
            { "undeclared_body_above_the_limit",
                { .body = good_reply + R"(,"pad":")" + std::string(9'000, 'x') + "\"}",
                    .undeclared_length = true },
                "obs.network" },
        };
        auto state = open(false);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            server().queue(Route::channels, row.behaviour);
            auto paired = obs::pair(*state, false, true);
            ASSERT_FALSE(paired);
            EXPECT_EQ(paired.error(), row.error);
            EXPECT_FALSE(obs::status(*state).paired);
            EXPECT_FALSE(std::filesystem::exists(app_data() / "obs-channel.bin"));
        }
    }

    TEST_F(Service, ReplyWithoutOptionsPairsWithTheDefaultsAndAnUndeclaredLengthIsRead)
    {
        auto state = open(false);
        server().queue(Route::channels,
            Behaviour { .body = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","readToken":")"
                    + std::string(43, 'r') + R"(","writeToken":")" + std::string(43, 'w') + "\"}",
                .undeclared_length = true });
        auto paired = obs::pair(*state, false, true);
        ASSERT_TRUE(paired) << paired.error();
        // Asked for an enabled overlay; the reply's options win.
        EXPECT_EQ(paired->options, obs::default_options());
    }

    TEST_F(Service, SharingPairsFirstWithTheEnabledOptionLeftAsItWas)
    {
        auto state = open(false);
        Value result = { { "id", "r1" }, { "items", Value::array() } };
        auto link = obs::share(*state, result);
        ASSERT_TRUE(link) << link.error();
        EXPECT_TRUE(link->starts_with(service().site + "/r/"));
        auto created = server().requests(Route::channels);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].json["options"]["enabled"], false);
        auto channel = server().channels().at(0);
        EXPECT_EQ(obs::load(app_data()).record.channel, channel.id);
        auto shares = server().requests(Route::shares);
        ASSERT_EQ(shares.size(), 1u);
        EXPECT_EQ(shares[0].header("authorization"), "Bearer " + channel.write_token);
        EXPECT_EQ(shares[0].body,
            base::json::to_text(Value {
                { "channel", channel.id }, { "options", obs::default_options() }, { "result", result } }));
        // Paired now: the next share sends no pairing request.
        ASSERT_TRUE(obs::share(*state, result));
        EXPECT_EQ(server().requests(Route::channels).size(), 1u);
    }

    TEST_F(Service, ShareRepliesMustCarryALinkOfTheSite)
    {
        auto state = open(false);
        ASSERT_TRUE(obs::pair(*state, false, false));
        const std::string site = service().site;
        struct Row {
            const char* name;
            Behaviour behaviour;
            std::optional<std::string> link; // nothing: "obs.network"
        };
        const Row rows[] = {
            { "good_link", { .body = R"({"url":")" + site + R"(/r/Ab3-_xYz0912.png"})" },
                site + "/r/Ab3-_xYz0912.png" },
            { "thirteen_character_code", { .body = R"({"url":")" + site + R"(/r/Ab3-_xYz0912a.png"})" }, {} },
            { "code_with_a_dot", { .body = R"({"url":")" + site + R"(/r/Ab3-_xYz091..png"})" }, {} },
            { "another_site", { .body = R"({"url":"https://elsewhere.invalid/r/Ab3-_xYz0912.png"})" }, {} },
            { "no_png_ending", { .body = R"({"url":")" + site + R"(/r/Ab3-_xYz0912"})" }, {} },
            { "url_is_no_text", { .body = R"({"url":1})" }, {} },
            { "status_500", { .status = 500 }, {} },
            { "declared_length_above_the_limit",
                { .body = R"({"url":")" + site + R"(/r/Ab3-_xYz0912.png"})", .stated_length = 2'049 }, {} },
            { "undeclared_body_above_the_limit",
                { .body = R"({"url":")" + site + R"(/r/Ab3-_xYz0912.png","pad":")" + std::string(2'100, 'x')
                        + "\"}",
                    .undeclared_length = true },
                {} },
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            server().queue(Route::shares, row.behaviour);
            auto link = obs::share(*state, Value { { "id", "r1" } });
            if (row.link) {
                ASSERT_TRUE(link) << link.error();
                EXPECT_EQ(*link, *row.link);
            } else {
                ASSERT_FALSE(link);
                EXPECT_EQ(link.error(), "obs.network");
            }
        }
        // A failed share keeps the pairing.
        EXPECT_TRUE(obs::status(*state).paired);
    }

    TEST_F(Service, PublishSendsTheMessageWithTheBearerToken)
    {
        auto state = open(false);
        ASSERT_TRUE(obs::pair(*state, false, true));
        server().set_viewers(4);
        auto client = obs::client(service());
        ASSERT_TRUE(client);
        auto record = obs::load(app_data()).record;
        auto reply = obs::publish(**client, record, "result", Value { { "id", "r1" } });
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["viewers"], 4);
        auto sent = server().requests(Route::publish).at(0);
        EXPECT_EQ(sent.body,
            base::json::to_text(Value { { "channel", record.channel }, { "kind", "result" },
                { "options", record.options }, { "result", { { "id", "r1" } } } }));
        // A token the service does not know.
        record.writeToken = std::string(43, 'x');
        auto refused = obs::publish(**client, record, "result", Value());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "obs.network");
    }

    TEST_F(Service, APublishReplyOfManyTinyValuesIsRefusedWithinABoundOfMemory)
    {
        auto state = open(false);
        ASSERT_TRUE(obs::pair(*state, false, true));
        auto client = obs::client(service());
        ASSERT_TRUE(client);
        auto record = obs::load(app_data()).record;
        // Within the 64 KiB publish reply: a viewer count beside empty objects or distinct keys.
        auto padded = [](std::string_view open, bool keyed, std::string_view close) {
            std::string body = R"({"viewers":4,"pad":)" + std::string(open);
            for (std::size_t index = 0; body.size() + 16 < 65'536; ++index) {
                if (index > 0)
                    body += ',';
                body += keyed ? '"' + std::to_string(index) + "\":0" : std::string("{}");
            }
            return body + std::string(close) + "}";
        };
        const std::pair<const char*, std::string> cases[] = {
            { "empty objects", padded("[", false, "]") },
            { "distinct keys", padded("{", true, "}") },
        };
        for (const auto& [why, body] : cases) {
            server().queue(Route::publish, Behaviour { .body = body });
            support::PeakMemory window;
            {
                auto reply = obs::publish(**client, record, "result", Value { { "id", "r1" } });
                ASSERT_FALSE(reply) << why;
                EXPECT_EQ(reply.error(), "obs.network") << why;
            }
            // The body once, as it grows; a tree of it would take some twenty times its size.
            EXPECT_LE(window.peak(), 768 * 1024u) << why;
            std::printf("%s: peak %zu KiB\n", why, window.peak() / 1024);
        }
    }

}
}
