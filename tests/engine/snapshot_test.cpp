#include "engine/engine.h"
#include "engine/fixtures.h"
#include "engine/start.h"
#include "platform/fake_desktop.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using engine::Engine;
using engine_test::built_in;
using engine_test::small_map;
using namespace std::chrono_literals;

Engine fresh_engine()
{
    platform::FakeDesktop desktop;
    return engine::make_engine(model::Settings::make_default(), built_in(), desktop);
}

TEST(Snapshot, FreshEngineWithTheBuiltInCatalogueMatchesTheGoldenDocument)
{
    Engine engine = fresh_engine();
    auto view = engine::snapshot(engine);
    EXPECT_EQ(view.status, "status.ready");
    EXPECT_FALSE(view.position);
    EXPECT_EQ(view.raid, model::RaidIntel {});
    EXPECT_EQ(view.maps.size(), built_in().size());
    engine_test::expect_golden("fresh-snapshot.json", view.to_json());
}

TEST(Snapshot, TheBroadcastWriterAndTheCopyWriteTheSameDocument)
{
    Engine engine = fresh_engine();
    const auto now = engine::Clock::now();
    EXPECT_EQ(engine::snapshot_json(engine, now), engine::snapshot(engine, now).to_json()) << "fresh";

    engine.capture_paused = engine.running = engine.game_focused = engine.game_detected = true;
    engine.test_mode = engine.tactical_open = engine.overlay_editing = true;
    engine.preview_until = now + 1s;
    engine.position = model::Position { 0.1, -2.5, 1e300, 359.9, 42, "a \"quoted\" name.png" };
    engine.raid = { "woods", "scav", 1, true, 0, 2, { { "woods-1", "closed" } } };
    engine.settings.pins = { model::UserPin { "p", "woods", "Pin", 1.0, 2.0 } };
    engine.settings.quests.active = { "q1", "q2" };
    engine.status = "status.keyHeld";
    engine.capture_count = 18446744073709551615ull;
    engine.test_started_at = 5;
    engine.map_revision = 3;
    engine.stop_shortcut = "Ctrl+Shift+F10";
    EXPECT_EQ(engine::snapshot_json(engine, now), engine::snapshot(engine, now).to_json())
        << "every field set";
}

TEST(Snapshot, KeysComeInTheirFixedOrderAndTheJsonReadsBack)
{
    Engine engine = fresh_engine();
    engine.position = model::Position { 1.5, 2.0, -3.25, std::nullopt, 1700000000000, "shot.png" };
    engine.raid.mapId = "customs";
    engine.raid.remainingSeconds = 1200;
    engine.raid.entries = { { "customs-0c99b6e8e1c7", "listed" } };
    engine.stop_shortcut = "Ctrl+Shift+F8";
    engine.capture_count = 7;
    std::string text = engine::snapshot(engine).to_json();

    auto value = base::json::parse(text);
    ASSERT_TRUE(value) << value.error();
    // The reader visits keys in byte order, so the order is checked on the text itself.
    std::size_t at = 0;
    for (const char* key : { "capturePaused", "raid", "settings", "running", "gameFocused", "gameDetected",
             "status", "position", "captureCount", "maps", "overlayPreview", "testMode", "testStartedAt",
             "tacticalOpen", "overlayEditing", "mapRevision", "stopShortcut" }) {
        auto found = text.find(std::string(",\"") + key + "\":", at);
        if (at == 0)
            found = text.find(std::string("{\"") + key + "\":");
        ASSERT_NE(found, std::string::npos) << key;
        at = found + 1;
    }
    EXPECT_EQ(value->size(), 17u);
    EXPECT_EQ((*value)["position"]["heading"], nullptr);
    EXPECT_EQ((*value)["raid"]["remainingSeconds"], 1200);

    auto back = base::json::from_text<engine::EngineSnapshot>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->to_json(), text);
}

TEST(Snapshot, OverlayPreviewEndsAtItsDeadlineWithoutAnyFurtherChange)
{
    Engine engine = fresh_engine();
    const auto deadline = engine::Clock::now() + 15s;
    engine.preview_until = deadline;
    EXPECT_TRUE(engine::snapshot(engine, deadline - 1ns).overlayPreview);
    EXPECT_FALSE(engine::snapshot(engine, deadline).overlayPreview);
    EXPECT_FALSE(engine::snapshot(engine, deadline + 1ns).overlayPreview);
    engine.preview_until.reset();
    EXPECT_FALSE(engine::snapshot(engine, deadline - 1s).overlayPreview);
}

TEST(Snapshot, IsACopyThatLaterChangesLeaveAlone)
{
    Engine engine = fresh_engine();
    auto view = engine::snapshot(engine);
    const std::string before = view.to_json();
    engine.settings.mapId = "woods";
    engine.maps.front().floors.clear();
    engine.status = "status.tracking";
    EXPECT_EQ(view.to_json(), before);
}

TEST(EmitState, SendsOneCompassStateEventWithTheSnapshot)
{
    auto shared = engine::share(fresh_engine());
    engine::RecordingSink sink;
    engine::emit_state(sink, shared);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "compass-state");
    auto locked = shared->lock();
    ASSERT_TRUE(locked);
    auto expected = engine::snapshot(**locked);
    expected.overlayPreview = false;
    EXPECT_EQ(events[0].payload, expected.to_json());
}

TEST(EmitState, APoisonedLockSendsNothing)
{
    auto shared = engine::share(fresh_engine());
    try {
        auto locked = shared->lock();
        (*locked)->running = true;
        throw std::runtime_error("writer failed half-way");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(shared->is_poisoned());
    engine::RecordingSink sink;
    engine::emit_state(sink, shared);
    EXPECT_TRUE(sink.events().empty());
}

class FailingSink final : public engine::EventSink {
public:
    Result<void> emit(std::string_view, std::string) override
    {
        throw std::runtime_error("window registry gone");
    }
};

TEST(EmitState, AFailedDeliveryIsDroppedAndLeavesTheLockUsable)
{
    auto shared = engine::share(fresh_engine());
    FailingSink failing;
    engine::emit_state(failing, shared);
    EXPECT_FALSE(shared->is_poisoned());
    EXPECT_TRUE(shared->lock());
}

TEST(TrackingStatus, ShowsThePauseAndClearsThePendingResume)
{
    Engine engine;
    engine.resume_pending = true;
    engine::set_tracking_status(engine);
    EXPECT_EQ(engine.status, "status.tracking");
    EXPECT_FALSE(engine.resume_pending);
    engine.capture_paused = true;
    engine.resume_pending = true;
    engine::set_tracking_status(engine);
    EXPECT_EQ(engine.status, "status.capturePaused");
    EXPECT_FALSE(engine.resume_pending);
}

TEST(ResetNavigation, GoesBackToExitsWithoutChoiceOrAutomaticExtraction)
{
    Engine engine;
    engine.settings.navigationMode = "pin";
    engine.settings.selectedExit = "customs-0c99b6e8e1c7";
    engine.settings.selectedPin = "pin-1";
    engine.settings.autoExtract = true;
    engine::reset_navigation(engine);
    EXPECT_EQ(engine.settings.navigationMode, "exit");
    EXPECT_FALSE(engine.settings.selectedExit);
    EXPECT_FALSE(engine.settings.autoExtract);
    EXPECT_EQ(engine.settings.selectedPin, "pin-1");
}

TEST(FindSelectedMap, RefusesDemoMapsAndMatchesIdsExactly)
{
    std::vector<model::MapPack> maps = { small_map("demo", true), small_map("woods"), small_map("woods") };
    maps[2].name = "second woods";
    EXPECT_EQ(engine::find_selected_map(maps, "demo"), nullptr);
    EXPECT_EQ(engine::find_selected_map(maps, "Woods"), nullptr);
    EXPECT_EQ(engine::find_selected_map(maps, "woods"), &maps[1]);
    EXPECT_EQ(engine::find_selected_map({}, "woods"), nullptr);
}

}
