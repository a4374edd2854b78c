#include "fixture.h"

#include "loot_recognition/record.h"

#include <future>
#include <limits>

namespace obs_test {
namespace {

    using obs::Value;

    loot_recognition::LootItem item(
        std::string id, std::uint32_t count, std::optional<double> price, bool found_in_raid = true)
    {
        loot_recognition::LootItem made;
        made.item = std::move(id);
        made.count = count;
        made.price = price;
        made.confirmed = !made.item.empty();
        made.firVerified = found_in_raid;
        return made;
    }

    loot_recognition::RaidLoot raid(std::vector<loot_recognition::LootItem> items, double expenses = 2'500)
    {
        loot_recognition::RaidLoot result;
        result.analysisVersion = loot_recognition::kAnalysisVersion;
        result.id = "4f1c2a9e-7b3d-4c5e-9a8f-1e2d3c4b5a69";
        result.at = 1'700'000'000'000;
        result.mode = "pve";
        result.filename = "2024-05-17[21-03]_inventory.png";
        result.items = std::move(items);
        result.expenses = expenses;
        return result;
    }

    TEST(LootPayload, OnlyFoundInRaidItemsWithAnIdAndNullForMissingNumbers)
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        auto payload = obs::result_payload(raid({ item("5449016a4bdc2d6f028b456f", 3, 120.5),
            item("", 1, 50.0), item("590c621186f774138d11ea29", 2, 9'000.0, false),
            item("544fb45d4bdc2dee738b4568", 1, std::nullopt), item("5c0530ee86f774697952d952", 1, nan) }));
        EXPECT_EQ(base::json::to_text(payload),
            R"({"expenses":2500.0,"id":"4f1c2a9e-7b3d-4c5e-9a8f-1e2d3c4b5a69","items":[)"
            R"({"count":3,"item":"5449016a4bdc2d6f028b456f","price":120.5},)"
            R"({"count":1,"item":"544fb45d4bdc2dee738b4568","price":null},)"
            R"({"count":1,"item":"5c0530ee86f774697952d952","price":null}],"mode":"pve"})");
        EXPECT_TRUE(
            obs::result_payload(raid({}, std::numeric_limits<double>::infinity()))["expenses"].is_null());
    }

    class LootResult : public ObsTest { };

    TEST_F(LootResult, AFreshResultReachesTheServiceThroughTheWorker)
    {
        auto state = open(true);
        ASSERT_TRUE(obs::pair(*state, false, true));
        obs::publish_loot_result(*state,
            raid({ item("5449016a4bdc2d6f028b456f", 3, 120.0),
                item("590c621186f774138d11ea29", 2, 9'000.0, false) }));
        ASSERT_TRUE(server().wait_for_requests(Route::publish, 1, 10s));
        auto sent = server().requests(Route::publish).at(0);
        EXPECT_EQ(sent.header("authorization"), "Bearer " + server().channels().at(0).write_token);
        EXPECT_EQ(sent.json["kind"], "result");
        EXPECT_EQ(sent.json["result"]["id"], "4f1c2a9e-7b3d-4c5e-9a8f-1e2d3c4b5a69");
        EXPECT_EQ(sent.json["result"]["items"],
            Value::parse(R"([{"count":3,"item":"5449016a4bdc2d6f028b456f","price":120.0}])"));
        EXPECT_EQ(sent.json["result"]["mode"], "pve");

        // With the feature off nothing is queued.
        feature_on = false;
        obs::publish_loot_result(*state, raid({}));
        feature_on = true;
        auto reply = std::make_shared<std::promise<obs::ReplyOutcome>>();
        auto answered = reply->get_future();
        ASSERT_TRUE(state->sender.try_send(
            obs::ObsMessage { "preview", nullptr, obs::MonotonicClock::now(), reply }));
        reply.reset();
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        auto kinds = server().requests(Route::publish);
        ASSERT_EQ(kinds.size(), 2u);
        EXPECT_EQ(kinds[1].json["kind"], "preview");
    }

}
}
