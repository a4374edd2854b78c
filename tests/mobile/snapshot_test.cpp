// The phone snapshot: every key always present, non-finite numbers as null, the group's five
// values copied unchanged, keys in byte order.

#include "mobile/routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Value = base::json::Value;

engine::Engine engine_with_defaults()
{
    engine::Engine engine;
    engine.settings = model::Settings::make_default();
    return engine;
}

TEST(Snapshot, BeforeAnyPositionEveryKeyIsThereInByteOrder)
{
    auto engine = engine_with_defaults();
    engine.settings.floor = std::nullopt;
    auto text = base::json::to_text(mobile::snapshot_of(nullptr, engine, Value()));
    EXPECT_EQ(text,
        R"({"autoZoom":true,"captureMode":"automatic","capturePaused":false,"character":"pmc","floor":null,)"
        R"("group":{"members":null,"pins":null,"selfId":null,"status":null,"target":null},"language":"en",)"
        R"("mapId":"customs","navigation":null,"position":null,"running":false,"showExits":true,)"
        R"("showLabels":true,"zoomMeters":260.0})");
}

TEST(Snapshot, NonFiniteNumbersAndAMissingHeadingBecomeNull)
{
    auto engine = engine_with_defaults();
    engine.position = model::Position { 1.5, std::numeric_limits<double>::quiet_NaN(), -3.25, std::nullopt,
        1'700'000'000'123u, "shot.png" };
    engine.settings.zoomMeters = std::numeric_limits<double>::infinity();
    engine.settings.floor = "Basement";
    engine.running = true;
    engine.capture_paused = true;
    auto snapshot = mobile::snapshot_of(nullptr, engine, Value());
    EXPECT_EQ(base::json::to_text(snapshot["position"]),
        R"({"heading":null,"observedAt":1700000000123,"x":1.5,"y":null,"z":-3.25})");
    EXPECT_TRUE(snapshot["zoomMeters"].is_null());
    EXPECT_EQ(snapshot["floor"], "Basement");
    EXPECT_EQ(snapshot["running"], true);
    EXPECT_EQ(snapshot["capturePaused"], true);

    engine.position->heading = 90.5;
    EXPECT_EQ(mobile::snapshot_of(nullptr, engine, Value())["position"]["heading"], 90.5);
    engine.position->heading = -std::numeric_limits<double>::infinity();
    EXPECT_TRUE(mobile::snapshot_of(nullptr, engine, Value())["position"]["heading"].is_null());
}

TEST(Snapshot, TheGroupPartCopiesFiveValuesUnchangedAndTheNavigationAsStored)
{
    auto engine = engine_with_defaults();
    auto group = Value::parse(R"({"status":"online","selfId":"m1","members":[{"id":"m1","x":"odd"}],
        "pins":[{"id":"p","label":null}],"target":{"x":1},"chat":["hidden"],"serverUrl":"s"})");
    auto navigation = Value::parse(R"({"route":[1,2,3],"mode":"exit"})");
    auto snapshot = mobile::snapshot_of(navigation, engine, group);
    EXPECT_EQ(base::json::to_text(snapshot["group"]),
        R"({"members":[{"id":"m1","x":"odd"}],"pins":[{"id":"p","label":null}],"selfId":"m1",)"
        R"("status":"online","target":{"x":1}})");
    EXPECT_EQ(snapshot["navigation"], navigation);
    EXPECT_EQ(mobile::snapshot_of("just text", engine, group)["navigation"], "just text");

    auto offline
        = mobile::snapshot_of(nullptr, engine, Value::parse(R"({"status":"offline","connected":false})"));
    EXPECT_EQ(base::json::to_text(offline["group"]),
        R"({"members":null,"pins":null,"selfId":null,"status":"offline","target":null})");
    auto not_an_object = mobile::snapshot_of(nullptr, engine, Value::array({ 1, 2 }));
    EXPECT_TRUE(not_an_object["group"]["status"].is_null());
    EXPECT_TRUE(not_an_object["group"]["members"].is_null());
}

}
