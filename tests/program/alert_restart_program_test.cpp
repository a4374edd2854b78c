// A price alert across a restart of the real program: the notification state written when the
// alert fired is what the next run starts from, so the same crossing is not announced again.

#include "alert_setup.h"
#include "fake_market/server.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using main_test::Child;
using nlohmann::json;

// One limit for everything a run is waited for: sanitized builds on a busy machine are slow.
constexpr auto kDeadline = std::chrono::seconds(120);

// The events "main" is sent that no wait has taken yet, gathered until `done` holds for them or
// the deadline has passed.
std::vector<json> events_until(Child& child, const std::function<bool(const std::vector<json>&)>& done)
{
    return child.take_events_until("main", done, kDeadline);
}

std::vector<json> payloads(const std::vector<json>& events, const std::string& name)
{
    std::vector<json> found;
    for (const auto& event : events) {
        if (event["event"] == name)
            found.push_back(event["payload"]);
    }
    return found;
}

std::vector<std::string> alert_bodies(const std::vector<json>& events)
{
    std::vector<std::string> bodies;
    for (const auto& payload : payloads(events, "market-price-alert"))
        bodies.push_back(payload["body"].get<std::string>());
    return bodies;
}

TEST(Program, APriceAlertThatFiredDoesNotFireAgainForTheSameCrossingAfterARestart)
{
    main_test::AlertSetup setup(main_test::AlertSounds::files);
    auto& services = setup.services;
    auto& notifications = setup.notifications;
    auto& installation = setup.installation;

    // Two priced items: the alert under test, and a second one whose crossing comes only in the
    // second run, so that run's evaluation is seen to have happened.
    std::vector<const fake_market::Item*> priced_items;
    for (const auto& candidate : services->items()) {
        if (candidate.flea_price && candidate.id.size() == 24 && priced_items.size() < 2)
            priced_items.push_back(&candidate);
    }
    ASSERT_EQ(priced_items.size(), 2u);
    const auto& card = *priced_items[0];
    const auto& drive = *priced_items[1];
    auto prices = [&](double drive_price, const std::string& etag) {
        fake_market::Behaviour behaviour;
        behaviour.prices[card.id] = 480;
        behaviour.prices[drive.id] = drive_price;
        behaviour.etag = "\"regular-" + etag + "\"";
        services->set(fake_market::Service::snapshot, behaviour);
    };
    const std::string rules = R"({"rules":[{"id":"0b3e6f59-1c44-4a1e-9b7a-6cde0a7d3f10","item":")" + card.id
        + R"(","name":"Graphics card","mode":"regular","target":500,"direction":"below","enabled":true},)"
        + R"({"id":"5d0c2a7e-8f31-4b6a-a2c9-0e7f4b1d9c22","item":")" + drive.id
        + R"(","name":"Flash drive","mode":"regular","target":900000,"direction":"above","enabled":true}]})";
    const std::string card_body = "Graphics card · 480 ₽ · ≤ 500 ₽ · PvP";
    const std::string drive_body = "Flash drive · 950000 ₽ · ≥ 900000 ₽ · PvP";
    const auto state_file = installation.roaming() / "price-alerts-v1.json";
    auto stored
        = [&] { return json::parse(test_support::read_file(state_file).value_or(""), nullptr, false); };

    json saved_rules;
    json after_first;
    {
        prices(1'000, "first");
        Child child(installation, {});
        (void)child.invoke("main", "market_snapshot", R"({"mode":"regular"})");
        ASSERT_TRUE(refreshed(child, "regular")) << child.errors();
        auto saved = child.invoke("main", "price_alerts_save", rules);
        ASSERT_TRUE(saved.contains("ok")) << saved.dump() << child.errors();
        saved_rules = saved["ok"];
        // The save's evaluation fires the card's alert; the drive is far below its target.
        auto events = events_until(child, [](const auto& seen) { return !alert_bodies(seen).empty(); });
        EXPECT_EQ(alert_bodies(events), std::vector<std::string> { card_body }) << child.errors();
        ASSERT_EQ(notifications.wait_for(1).size(), 1u);
        after_first = stored();
        ASSERT_TRUE(after_first.is_array() && after_first.size() == 2) << after_first.dump();
        EXPECT_EQ(after_first[0]["matched"], true);
        EXPECT_EQ(after_first[0]["pending"], false);
        EXPECT_EQ(after_first[0]["last_notified_price"], 480);
        EXPECT_NE(after_first[0]["notified_at"], 0);
        EXPECT_EQ(after_first[1]["matched"], false);
        child.send("tray quit");
        EXPECT_EQ(child.wait_at_most(kDeadline), 0) << child.errors();
    }
    {
        // The card costs what it did; the drive now crosses its target. The clock runs past the
        // alert's 600 s cooldown, so only the kept state can hold the card's alert back.
        prices(950'000, "second");
        Child child(installation, {});
        child.send("clock 601");
        ASSERT_EQ(child.read_line(), "ok");
        // The table from the first run has expired: the snapshot starts a fetch, which evaluates.
        auto snapshot = child.invoke("main", "market_snapshot", R"({"mode":"regular"})");
        ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump() << child.errors();
        EXPECT_EQ(snapshot["ok"]["refreshing"], true);
        auto events = events_until(child, [](const auto& seen) { return !alert_bodies(seen).empty(); });
        ASSERT_TRUE(refreshed(child, "regular")) << child.errors();
        auto rest = events_until(child, [](const auto&) { return true; });
        events.insert(events.end(), rest.begin(), rest.end());
        EXPECT_EQ(alert_bodies(events), std::vector<std::string> { drive_body }) << child.errors();
        EXPECT_EQ(payloads(events, "alarms-changed").size(), 1u);
        auto toasts = notifications.wait_for(2);
        ASSERT_EQ(toasts.size(), 2u);
        EXPECT_EQ(toasts[1].body, drive_body);

        // The card's saved state came through both runs as it was written when it fired.
        auto after_second = stored();
        ASSERT_TRUE(after_second.is_array() && after_second.size() == 2) << after_second.dump();
        EXPECT_EQ(after_second[0], after_first[0]);
        EXPECT_EQ(after_second[1]["last_notified_price"], 950'000);
        EXPECT_EQ(child.invoke("main", "price_alerts_list", "{}")["ok"], saved_rules);
        child.send("tray quit");
        EXPECT_EQ(child.wait_at_most(kDeadline), 0) << child.errors();
    }
    EXPECT_EQ(notifications.received().size(), 2u);
}

}
