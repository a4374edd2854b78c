#include "fixture.h"

#include "base/uuid.h"

#include <future>

namespace obs_test {
namespace {

    using obs::Value;

    class Commands : public ObsTest { };

    TEST_F(Commands, ConfigureReplacesEveryOptionSavesAndSendsTheSettings)
    {
        auto state = open(true);
        ASSERT_TRUE(obs::pair_command(state, std::nullopt));
        EXPECT_EQ(obs::status(*state).options["enabled"], true);
        auto configured = obs::configure_command(state, Value { { "theme", "glass" } });
        ASSERT_TRUE(configured) << configured.error();
        EXPECT_EQ(configured->options["theme"], "glass");
        EXPECT_EQ(configured->options["enabled"], false);
        EXPECT_TRUE(configured->paired);
        ASSERT_TRUE(server().wait_for_requests(Route::publish, 1, 10s));
        auto sent = server().requests(Route::publish).at(0);
        EXPECT_EQ(sent.json["kind"], "settings");
        EXPECT_EQ(sent.json["options"]["theme"], "glass");
        EXPECT_EQ(obs::load(app_data()).record.options, configured->options);

        auto refused = obs::configure_command(state, Value { { "theme", "Glass" } });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "obs.options");
        EXPECT_EQ(obs::status(*state).options["theme"], "glass");
    }

    TEST_F(Commands, ConfigureWhileUnpairedKeepsTheOptionsForTheNextStart)
    {
        auto state = open(true);
        auto configured = obs::configure_command(state, Value { { "label", "MY RAID" } });
        ASSERT_TRUE(configured) << configured.error();
        EXPECT_FALSE(configured->paired);
        EXPECT_EQ(configured->url, "");
        state.reset();
        auto reopened = open(true);
        auto view = obs::status(*reopened);
        EXPECT_FALSE(view.paired);
        EXPECT_EQ(view.options["label"], "MY RAID");
    }

    TEST_F(Commands, PreviewSendsTheSampleEvenWhenTheOverlayIsOff)
    {
        auto state = open(true);
        auto unpaired = obs::preview_command(state);
        ASSERT_FALSE(unpaired);
        EXPECT_EQ(unpaired.error(), "obs.unpaired");

        ASSERT_TRUE(obs::pair_command(state, std::nullopt));
        ASSERT_TRUE(obs::configure_command(state, Value { { "enabled", false } }));
        server().set_viewers(12);
        auto first = obs::preview_command(state);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, (Value { { "viewers", 12 } }));
        auto previews = server().requests(Route::publish);
        ASSERT_EQ(previews.size(), 2u);
        const auto& sample = previews[1].json["result"];
        EXPECT_EQ(previews[1].json["kind"], "preview");
        EXPECT_EQ(sample["expenses"], 12500);
        EXPECT_EQ(sample["mode"], "regular");
        ASSERT_EQ(sample["items"].size(), 7u);
        EXPECT_EQ(sample["items"][6],
            (Value { { "count", 1 }, { "item", "5c0530ee86f774697952d952" }, { "price", 588888 } }));
        EXPECT_TRUE(base::is_uuid(sample["id"].get<std::string>()));

        // A reply without a viewer count, or with one that is no whole number, counts none.
        for (const char* body : { R"({"ok":true})", R"({"viewers":-3})", R"({"viewers":2.5})", "[]" }) {
            SCOPED_TRACE(body);
            server().queue(Route::publish, Behaviour { .body = body });
            auto answered = obs::preview_command(state);
            ASSERT_TRUE(answered) << answered.error();
            EXPECT_EQ(*answered, (Value { { "viewers", 0 } }));
        }
        auto requests = server().requests(Route::publish);
        EXPECT_NE(requests[2].json["result"]["id"], sample["id"]);

        server().queue(Route::publish, Behaviour { .status = 500 });
        auto failed = obs::preview_command(state);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "obs.network");

        feature_on = false;
        auto switched_off = obs::preview_command(state);
        ASSERT_FALSE(switched_off);
        EXPECT_EQ(switched_off.error(), "This feature is temporarily unavailable.");
    }

    TEST_F(Commands, PreviewGivesUpWhenTheWorkerDoesNotAnswerInTime)
    {
        auto state = open(false);
        ASSERT_TRUE(obs::save_channel(*state,
            obs::Stored { "0f8fad5b-d9cb-469f-a165-70867728950e", std::string(43, 'r'), std::string(43, 'w'),
                obs::default_options() }));
        state->preview_wait = 50ms;
        auto waited = obs::preview_command(state);
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error(), "obs.network");
        // The queue is full: not even queued.
        for (int index = 0; index < 16; ++index)
            obs::queue_result(*state, Value(), "result");
        auto full = obs::preview_command(state);
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error(), "obs.network");
    }

    TEST_F(Commands, UpdateAndShareCheckTheResultAgainstTheLootState)
    {
        auto state = open(false);
        const obs::LootIds pending { "draft-1", { "old-1", "old-2" } };
        const obs::LootIds none { std::nullopt, { "old-1" } };
        const std::string large(30'000, 'x');
        struct Row {
            const char* name;
            const obs::LootIds& loot;
            Value result;
            bool update_queued;
            bool share_sent;
        };
        const Row rows[] = {
            { "the_pending_draft", pending, { { "id", "draft-1" } }, true, true },
            { "another_id_than_the_draft", pending, { { "id", "draft-2" } }, false, false },
            { "a_history_entry", pending, { { "id", "old-2" } }, false, true },
            { "no_id_while_a_draft_waits", pending, { { "items", Value::array() } }, false, false },
            { "no_id_and_no_draft", none, { { "items", Value::array() } }, true, false },
            { "numeric_id_and_no_draft", none, { { "id", 5 } }, true, false },
            { "an_id_but_no_draft", none, { { "id", "draft-1" } }, false, false },
            { "too_large", pending, { { "id", "draft-1" }, { "pad", large } }, false, false },
        };
        std::size_t queued = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            auto updated = obs::update_command(*state, row.loot, row.result);
            EXPECT_EQ(updated.has_value(), row.update_queued);
            if (!updated) {
                EXPECT_EQ(updated.error(), "obs.result");
            } else {
                ++queued;
            }
            auto shares = server().requests(Route::shares).size();
            auto shared = obs::share_command(*state, row.loot, row.result);
            EXPECT_EQ(shared.has_value(), row.share_sent) << (shared ? *shared : shared.error());
            if (!row.share_sent) {
                EXPECT_EQ(shared.error(), "obs.result");
            }
            EXPECT_EQ(server().requests(Route::shares).size(), shares + (row.share_sent ? 1 : 0));
        }
        std::size_t waiting = 0;
        while (waiting < queued) {
            auto message = held->receive();
            ASSERT_TRUE(message);
            EXPECT_EQ(message->kind, "update");
            ++waiting;
        }
        // A result of exactly 30,000 bytes still goes.
        Value edge = { { "id", "draft-1" }, { "pad", "" } };
        edge["pad"] = std::string(30'000 - base::json::to_text(edge).size(), 'x');
        ASSERT_EQ(base::json::to_text(edge).size(), 30'000u);
        EXPECT_TRUE(obs::update_command(*state, pending, edge));
        EXPECT_TRUE(obs::share_command(*state, pending, edge));
        edge["pad"] = edge["pad"].get<std::string>() + "x";
        EXPECT_EQ(obs::share_command(*state, pending, edge).error(), "obs.result");
    }

    TEST_F(Commands, ShareGoesThroughWithTheFeatureSwitchedOff)
    {
        auto state = open(true);
        feature_on = false;
        auto shared
            = obs::share_command(*state, obs::LootIds { "draft-1", {} }, Value { { "id", "draft-1" } });
        ASSERT_TRUE(shared) << shared.error();
        EXPECT_EQ(server().requests(Route::shares).size(), 1u);
    }

}
}
