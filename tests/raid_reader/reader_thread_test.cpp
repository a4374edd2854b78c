#include "raid_reader/raid_reader.h"
#include "screens.h"
#include "settings_store/settings_store.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using raid_reader::RaidReadRequest;
using Value = base::json::Value;

constexpr std::uint64_t kAt = 1'700'000'000'000;
constexpr const char* kShotName
    = "2024-05-17[21-03]_120.5, 3.25, -84.75_0.0, 0.7071068, 0.0, 0.7071068_12.34 (0).png";

TEST(ApplyReading, TheIntelFollowsTheReadings)
{
    raid_reader::ReaderStatus listed;
    listed.panel = true;
    listed.remainingSeconds = 1800;
    listed.entries = { { "a", "listed" } };

    model::RaidIntel intel;
    intel.mapId = "woods";
    intel.character = "pmc";
    intel.entries = { { "old", "listed" } };
    raid_reader::apply_reading(intel, listed, "customs", "pmc", kAt);
    EXPECT_EQ(intel.mapId, "customs") << "another map starts afresh";
    EXPECT_EQ(intel.entries, listed.entries);
    EXPECT_EQ(intel.listSeenAt, kAt);
    EXPECT_EQ(intel.timerSeenAt, kAt);
    EXPECT_TRUE(intel.listVisible);

    raid_reader::ReaderStatus hidden;
    hidden.remainingSeconds = 1750;
    raid_reader::apply_reading(intel, hidden, "customs", "pmc", kAt + 50'000);
    EXPECT_FALSE(intel.listVisible);
    EXPECT_EQ(intel.entries, listed.entries) << "a hidden panel keeps the exits";
    EXPECT_EQ(intel.remainingSeconds, 1750U);

    raid_reader::ReaderStatus empty_panel;
    empty_panel.panel = true;
    raid_reader::apply_reading(intel, empty_panel, "customs", "pmc", kAt + 55'000);
    EXPECT_EQ(intel.entries, listed.entries) << "a visible panel without matches keeps them too";
    EXPECT_EQ(intel.remainingSeconds, 1750U) << "no timer read keeps the last one";
    EXPECT_EQ(intel.timerSeenAt, kAt + 50'000);

    // 1,800 s at t, 1,950 s a minute later: expected 1,740, so the timer jumped (a new raid).
    model::RaidIntel jumped;
    jumped.mapId = "customs";
    jumped.character = "pmc";
    raid_reader::apply_reading(jumped, listed, "customs", "pmc", kAt);
    raid_reader::ReaderStatus later;
    later.remainingSeconds = 1950;
    raid_reader::apply_reading(jumped, later, "customs", "pmc", kAt + 60'000);
    EXPECT_TRUE(jumped.entries.empty());
    EXPECT_EQ(jumped.listSeenAt, 0U);
    EXPECT_EQ(jumped.remainingSeconds, 1950U);

    model::RaidIntel steady;
    raid_reader::apply_reading(steady, listed, "customs", "pmc", kAt);
    later.remainingSeconds = 1860;
    raid_reader::apply_reading(steady, later, "customs", "pmc", kAt + 60'000);
    EXPECT_EQ(steady.entries, listed.entries) << "1,860 is within two minutes of 1,740";
    raid_reader::apply_reading(steady, later, "customs", "scav", kAt + 61'000);
    EXPECT_TRUE(steady.entries.empty()) << "the other side starts afresh";
}

class ReaderThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine::Engine state;
        state.maps = raid_test::catalogue();
        state.settings.mapId = "customs";
        state.settings.character = "pmc";
        state.revision = 7;
        shared = engine::share(std::move(state));
        settings_folder = temp / "settings";
        shot = raid_test::render_shot(temp / kShotName, 1920, 1080, "customs", 3, { 1 });
    }

    raid_reader::ReaderHost host()
    {
        raid_reader::ReaderHost host;
        host.sink = &sink;
        host.log = [this](const Value& event) { logged.push_back(event); };
        host.settings_place.folder = [this] { return Result<std::filesystem::path>(settings_folder); };
        host.settings_place.log = [](std::string_view) {};
        host.initialize = [this]() -> Result<void> {
            ++initializations;
            if (initialize_failure)
                return std::unexpected(std::string("no apartment"));
            return {};
        };
        host.prepare_state
            = [this](raid_reader::ReaderState& state) { state.make_session = raid_test::scripted(script); };
        host.now = [this] { return now; };
        host.sleep = [this](std::chrono::milliseconds pause) { sleeps.push_back(pause.count()); };
        return host;
    }

    // Customs exits read while woods is the selected map.
    void read_customs_while_on_woods()
    {
        raid_reader::Reader reader(host(), shared, slot);
        script->answers = { std::string("EXFIL 01: Crossroads"), std::string("EXFIL 02: Old Gas Station"),
            std::string("EXFIL 03: Dorms V-Ex") };
        RaidReadRequest on_woods = request();
        on_woods.mapId = "woods";
        reader.handle(on_woods);
    }

    RaidReadRequest request(std::uint64_t at = kAt) const
    {
        return { shot.path.string(), "customs", "pmc", 7, at };
    }

    void answer_rows()
    {
        script->answers = { std::string("EXFIL 01: Boiler Room Basement (Co-op)"),
            std::string("EXFIL 02: Crossroads"), std::string("EXFIL 03: Dorms V-Ex") };
    }

    test_support::TempFolder temp;
    std::filesystem::path settings_folder;
    raid_test::Shot shot;
    engine::Shared shared;
    engine::RecordingSink sink;
    std::vector<Value> logged;
    std::vector<long> sleeps;
    int initializations = 0;
    bool initialize_failure = false;
    std::shared_ptr<raid_test::ScriptedOcr> script = std::make_shared<raid_test::ScriptedOcr>();
    raid_reader::Clock::time_point now = raid_reader::Clock::time_point() + std::chrono::hours(1);
    std::shared_ptr<raid_reader::RaidReaderSlot> slot = std::make_shared<raid_reader::RaidReaderSlot>();
};

TEST_F(ReaderThread, AReadingReachesTheEngineTheLogAndTheWindows)
{
    raid_reader::Reader reader(host(), shared, slot);
    answer_rows();
    reader.handle(request());
    {
        auto engine = shared->lock();
        ASSERT_TRUE(engine);
        EXPECT_EQ((*engine)->raid.mapId, "customs");
        EXPECT_EQ((*engine)->raid.remainingSeconds, 1154U);
        EXPECT_EQ((*engine)->raid.entries, raid_test::entries_of(shot.exits));
        EXPECT_EQ((*engine)->raid.listSeenAt, kAt);
        EXPECT_EQ((*engine)->revision, 7U);
    }
    ASSERT_EQ(sink.events().size(), 1U);
    EXPECT_EQ(sink.events()[0].name, "compass-state");
    ASSERT_EQ(logged.size(), 1U);
    const Value& line = logged[0];
    EXPECT_EQ(line["at"], kAt);
    EXPECT_EQ(line["file"], kShotName);
    EXPECT_EQ(line["map"], "customs");
    EXPECT_EQ(line["character"], "pmc");
    EXPECT_TRUE(line["detectedMap"].is_null());
    EXPECT_EQ(line["reading"]["remainingSeconds"], 1154);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ReaderThread, StaleRequestsAreDroppedUnreadAndUnlogged)
{
    struct Case {
        const char* why;
        std::function<void(engine::Engine&)> change;
    };
    const Case cases[] = {
        { "test mode", [](engine::Engine& e) { e.test_mode = true; } },
        { "the revision moved on", [](engine::Engine& e) { e.revision += 1; } },
        { "another map selected", [](engine::Engine& e) { e.settings.mapId = "woods"; } },
        { "another side", [](engine::Engine& e) { e.settings.character = "scav"; } },
    };
    for (const auto& row : cases) {
        SetUp();
        logged.clear();
        script->crops.clear();
        row.change(*shared->lock_taking_over());
        raid_reader::Reader reader(host(), shared, slot);
        answer_rows();
        reader.handle(request());
        EXPECT_TRUE(logged.empty()) << row.why;
        EXPECT_TRUE(script->crops.empty()) << row.why;
        EXPECT_TRUE(sink.events().empty()) << row.why;
        EXPECT_TRUE(shared->lock_taking_over()->raid.entries.empty()) << row.why;
    }
}

TEST_F(ReaderThread, AReaderThatCannotStartLogsOnceAMinute)
{
    initialize_failure = true;
    raid_reader::Reader reader(host(), shared, slot);
    reader.handle(request());
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0],
        (Value { { "at", kAt }, { "error", "Image reader could not start" }, { "stage", "initialize" } }));
    now += std::chrono::seconds(59);
    reader.handle(request(kAt + 1));
    EXPECT_EQ(logged.size(), 1U) << "dropped silently within the minute";
    now += std::chrono::seconds(2);
    reader.handle(request(kAt + 2));
    EXPECT_EQ(logged.size(), 2U);
    EXPECT_EQ(initializations, 1) << "the thread's first outcome is kept";
    EXPECT_FALSE(reader.has_state());
}

TEST_F(ReaderThread, FiveFailedAttemptsSleepAndLogOnce)
{
    raid_reader::Reader reader(host(), shared, slot);
    RaidReadRequest missing = request();
    missing.path = (temp / "gone.png").string();
    reader.handle(missing);
    EXPECT_EQ(sleeps, (std::vector<long> { 30, 60, 90, 120, 150 }));
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0],
        (Value { { "at", kAt }, { "character", "pmc" }, { "error", "No such file or directory" },
            { "file", "gone.png" }, { "map", "customs" } }));
    EXPECT_TRUE(sink.events().empty());

    logged.clear();
    missing.path = temp.path().string() + "/";
    reader.handle(missing);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_TRUE(logged[0]["file"].is_null()) << "a path without a file name";
}

TEST_F(ReaderThread, ANewerRequestAbandonsOrDropsTheCurrentOne)
{
    raid_reader::Reader reader(host(), shared, slot);
    answer_rows();
    slot->hand_over(request(kAt + 5));
    reader.handle(request());
    EXPECT_TRUE(logged.empty()) << "abandoned before its first attempt";
    EXPECT_TRUE(script->crops.empty());
    reader.handle_next();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0]["at"], kAt + 5);

    // A request that arrives while rows are recognised drops the reading when it is newer.
    logged.clear();
    answer_rows();
    auto hand_over_during_read = std::make_shared<bool>(true);
    auto host_for_third = host();
    host_for_third.prepare_state = [this, hand_over_during_read](raid_reader::ReaderState& state) {
        auto inner = raid_test::scripted(script);
        state.make_session = [this, inner, hand_over_during_read]() {
            if (*hand_over_during_read)
                slot->hand_over(request(kAt + 9));
            return inner();
        };
    };
    raid_reader::Reader third(host_for_third, shared, slot);
    third.handle(request(kAt + 8));
    EXPECT_TRUE(logged.empty()) << "the reading was dropped for the newer screenshot";
    EXPECT_EQ(slot->look(), kAt + 9);
}

TEST_F(ReaderThread, ExitsOfAnotherMapSwitchTheMapAndSaveIt)
{
    shared->lock_taking_over()->settings.mapId = "woods";
    shared->lock_taking_over()->settings.selectedExit = "woods-exit";
    shared->lock_taking_over()->running = true;
    read_customs_while_on_woods();

    auto engine = shared->lock_taking_over();
    EXPECT_EQ(engine->settings.mapId, "customs");
    EXPECT_FALSE(engine->settings.selectedExit);
    EXPECT_FALSE(engine->settings.floor);
    EXPECT_EQ(engine->revision, 8U);
    ASSERT_TRUE(engine->position);
    EXPECT_EQ(engine->position->observedAt, kAt);
    EXPECT_EQ(engine->position->filename, kShotName);
    EXPECT_EQ(engine->raid.mapId, "customs");
    EXPECT_EQ(engine->raid.entries.size(), 3U) << "matched against the new map's exits";
    auto stored = test_support::read_file(settings_folder / "settings.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Value::parse(*stored)["mapId"], "customs");
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0]["detectedMap"]["map_id"], "customs");
    EXPECT_EQ(logged[0]["detectedMap"]["matches"], 3);
}

TEST_F(ReaderThread, AFailedMapSwitchSaveKeepsTheMapAndIsLogged)
{
    shared->lock_taking_over()->settings.mapId = "woods";
    // A file where the settings folder should be: the save cannot create it.
    test_support::write_file(settings_folder, "in the way");
    read_customs_while_on_woods();

    {
        auto engine = shared->lock_taking_over();
        EXPECT_EQ(engine->settings.mapId, "woods");
        EXPECT_EQ(engine->revision, 7U);
        EXPECT_EQ(engine->raid.mapId, "woods") << "the intel still follows the current map";
        EXPECT_TRUE(engine->raid.entries.empty());
        EXPECT_EQ(engine->raid.remainingSeconds, 1154U);
    }
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_EQ(logged[1]["stage"], "save");
    EXPECT_EQ(logged[1]["error"], "error.save");
    EXPECT_EQ(logged[1]["detectedMap"]["map_id"], "customs");
    EXPECT_EQ(sink.events().size(), 1U);
}

TEST_F(ReaderThread, ANewerPositionWhileTrackingDropsTheReading)
{
    {
        auto engine = shared->lock_taking_over();
        engine->running = true;
        engine->position = model::Position { 1, 2, 3, std::nullopt, kAt + 1, "newer.png" };
    }
    raid_reader::Reader reader(host(), shared, slot);
    answer_rows();
    reader.handle(request());
    EXPECT_EQ(logged.size(), 1U) << "read and logged";
    EXPECT_TRUE(shared->lock_taking_over()->raid.entries.empty()) << "but not applied";
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(ReaderThread, AnIdleWaitReleasesTheWorkingState)
{
    auto idle = host();
    idle.idle_release = std::chrono::milliseconds(20);
    raid_reader::Reader reader(idle, shared, slot);
    answer_rows();
    slot->hand_over(request());
    reader.handle_next();
    EXPECT_TRUE(reader.has_state());
    EXPECT_EQ(script->sessions, 1);

    raid_test::render_shot(shot.path, 1920, 1080, "customs", 3, { 0 }, 1100);
    answer_rows();
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        slot->hand_over(request(kAt + 1000));
    });
    reader.handle_next();
    later.join();
    EXPECT_EQ(script->sessions, 2) << "a fresh session after the release";
    EXPECT_EQ(shared->lock_taking_over()->raid.remainingSeconds, 1100U);
}

}
