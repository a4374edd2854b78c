#include "fixture.h"

#include <future>

namespace obs_test {
namespace {

    using obs::Value;

    class Worker : public ObsTest {
    protected:
        // Paired through the service, with the overlay option enabled as given.
        std::shared_ptr<obs::Obs> paired(bool enabled)
        {
            auto state = open(true);
            auto done = obs::pair(*state, false, true);
            EXPECT_TRUE(done) << done.error();
            if (!enabled) {
                EXPECT_TRUE(obs::configure(*state, obs::default_options()));
                drain(*state);
            }
            return state;
        }

        bool send(obs::Obs& state, const char* kind, Value payload, obs::MonotonicClock::time_point sent_at,
            obs::ReplySender reply = nullptr)
        {
            return state.sender.try_send(
                obs::ObsMessage { kind, std::move(payload), sent_at, std::move(reply) });
        }

        // A fresh preview of a paired system always goes out: once it is answered, everything
        // queued before it has been handled.
        void drain(obs::Obs& state)
        {
            auto reply = std::make_shared<std::promise<obs::ReplyOutcome>>();
            auto answered = reply->get_future();
            ASSERT_TRUE(send(state, "preview", Value { { "id", "drain" } }, worker_now(), std::move(reply)));
            ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
            ASSERT_TRUE(answered.get());
        }

        std::vector<std::string> published_kinds()
        {
            std::vector<std::string> kinds;
            for (const auto& request : server().requests(Route::publish))
                kinds.push_back(request.json["kind"]);
            return kinds;
        }
    };

    TEST_F(Worker, ResultsWaitForTheEnabledOptionWhileSettingsAndPreviewsDoNot)
    {
        auto state = paired(false);
        obs::queue_result(*state, Value { { "id", "r1" } }, "result");
        obs::queue_result(*state, Value { { "id", "r1" } }, "update");
        auto reply = std::make_shared<std::promise<obs::ReplyOutcome>>();
        auto answered = reply->get_future();
        server().set_viewers(3);
        ASSERT_TRUE(
            send(*state, "preview", Value { { "id", "p" } }, obs::MonotonicClock::now(), std::move(reply)));
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        auto outcome = answered.get();
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ((*outcome)["viewers"], 3);
        EXPECT_EQ(published_kinds(), (std::vector<std::string> { "settings", "preview", "preview" }));
        EXPECT_EQ(status_text(), "sent");

        // Enabled: results and updates go out, with the channel's options.
        auto options = obs::default_options();
        options["enabled"] = true;
        ASSERT_TRUE(obs::configure(*state, options));
        obs::queue_result(*state, Value { { "id", "r2" } }, "result");
        obs::queue_result(*state, Value { { "id", "r2" } }, "update");
        drain(*state);
        auto requests = server().requests(Route::publish);
        ASSERT_EQ(requests.size(), 7u);
        EXPECT_EQ(requests[3].json["kind"], "settings");
        EXPECT_EQ(requests[4].json["kind"], "result");
        EXPECT_EQ(requests[4].json["result"]["id"], "r2");
        EXPECT_EQ(requests[4].json["options"]["enabled"], true);
        EXPECT_EQ(requests[5].json["kind"], "update");
    }

    TEST_F(Worker, MessagesOlderThanTheDisplayDurationAreDroppedExceptSettings)
    {
        auto state = paired(true);
        const auto now = obs::MonotonicClock::now();
        frozen_now = now;
        // Duration 15: exactly 15 s is fresh, a millisecond more is not.
        ASSERT_TRUE(send(*state, "result", Value { { "id", "stale" } }, now - 16s));
        ASSERT_TRUE(send(*state, "update", Value { { "id", "late" } }, now - 15s - 1ms));
        ASSERT_TRUE(send(*state, "result", Value { { "id", "at-limit" } }, now - 15s));
        ASSERT_TRUE(send(*state, "settings", nullptr, now - 1h));
        ASSERT_TRUE(send(*state, "result", Value { { "id", "from-the-future" } }, now + 1s));
        auto reply = std::make_shared<std::promise<obs::ReplyOutcome>>();
        auto answered = reply->get_future();
        ASSERT_TRUE(send(*state, "preview", Value { { "id", "p" } }, now - 20s, std::move(reply)));
        drain(*state);
        auto requests = server().requests(Route::publish);
        std::vector<std::string> seen;
        for (const auto& request : requests)
            seen.push_back(request.json["kind"].get<std::string>() + ":"
                + (request.json["result"].is_object() ? request.json["result"]["id"].get<std::string>()
                                                      : ""));
        EXPECT_EQ(seen,
            (std::vector<std::string> {
                "result:at-limit", "settings:", "result:from-the-future", "preview:drain" }));
        // The stale preview's reply was closed without an answer.
        ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
        EXPECT_THROW(answered.get(), std::future_error);
    }

    TEST_F(Worker, NothingIsPublishedWhileUnpairedAndTheReplyIsClosed)
    {
        auto state = open(true);
        auto reply = std::make_shared<std::promise<obs::ReplyOutcome>>();
        auto answered = reply->get_future();
        ASSERT_TRUE(send(*state, "settings", nullptr, obs::MonotonicClock::now()));
        ASSERT_TRUE(send(*state, "preview", nullptr, obs::MonotonicClock::now(), std::move(reply)));
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        EXPECT_THROW(answered.get(), std::future_error);
        EXPECT_TRUE(server().requests(Route::publish).empty());
        EXPECT_EQ(status_text(), "ready");
    }

    TEST_F(Worker, AFailedPublishMarksOfflineUntilTheNextOneGoesThrough)
    {
        auto state = paired(true);
        server().queue(Route::publish, Behaviour { .status = 502 });
        auto reply = std::make_shared<std::promise<obs::ReplyOutcome>>();
        auto answered = reply->get_future();
        ASSERT_TRUE(send(*state, "preview", nullptr, obs::MonotonicClock::now(), std::move(reply)));
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        auto outcome = answered.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "obs.network");
        EXPECT_EQ(status_text(), "offline");
        drain(*state);
        EXPECT_EQ(status_text(), "sent");
    }

    TEST_F(Worker, AFullQueueDropsTheMessageAndMarksOffline)
    {
        auto state = open(false);
        for (int index = 0; index < 16; ++index)
            obs::queue_result(*state, Value { { "n", index } }, "result");
        EXPECT_EQ(status_text(), "ready");
        obs::queue_result(*state, Value { { "n", 16 } }, "result");
        EXPECT_EQ(status_text(), "offline");
        auto received = 0;
        while (received < 16) {
            auto message = held->receive();
            ASSERT_TRUE(message);
            EXPECT_EQ(message->payload["n"], received);
            ++received;
        }
    }

    TEST_F(Worker, AGoneWorkerRefusesEveryMessage)
    {
        auto state = open(false);
        held.reset();
        obs::queue_result(*state, Value(), "update");
        EXPECT_EQ(status_text(), "offline");
        EXPECT_FALSE(
            state->sender.try_send(obs::ObsMessage { "settings", nullptr, obs::MonotonicClock::now(), {} }));
    }

    TEST_F(Worker, SwitchedOffTheFeatureQueuesNothingAndAnswersPreviewsWithANetworkError)
    {
        auto state = paired(true);
        feature_on = false;
        obs::queue_result(*state, Value { { "id", "r1" } }, "result");
        auto reply = std::make_shared<std::promise<obs::ReplyOutcome>>();
        auto answered = reply->get_future();
        // In queue order: once the preview is answered, the settings before it were taken too.
        ASSERT_TRUE(send(*state, "settings", nullptr, obs::MonotonicClock::now()));
        ASSERT_TRUE(send(*state, "preview", nullptr, obs::MonotonicClock::now(), std::move(reply)));
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        auto outcome = answered.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "obs.network");
        // Switched on again: only what is queued from now on goes out.
        feature_on = true;
        drain(*state);
        EXPECT_EQ(published_kinds(), (std::vector<std::string> { "preview" }));
    }

}
}
