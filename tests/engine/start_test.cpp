#include "engine/fixtures.h"
#include "engine/resume.h"
#include "engine/start.h"
#include "platform/fake_desktop.h"
#include "platform/protected_file.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using engine::Engine;
using engine::Restored;
using engine::RestoreOutcome;
using engine::Resume;
using engine_test::built_in;
using engine_test::small_map;

std::optional<std::string> read_resume(const fs::path& path)
{
    return platform::read_protected_file(path, engine::kResumeFileName);
}

constexpr std::string_view kVersion = "0.10.128";
constexpr std::uint64_t kNow = 1'760'000'000'000;

platform::FakeDesktop::Window game_window(std::uint64_t handle, bool visible = true)
{
    platform::FakeDesktop::Window window;
    window.handle = { handle };
    window.visible = visible;
    window.image_name = "EscapeFromTarkov.exe";
    window.client = platform::GameRect { 10, 20, 1920, 1080 };
    return window;
}

// Settings reconciliation against a small catalogue of two maps.
TEST(Reconcile, SettingsAgainstTheCatalogue)
{
    struct Row {
        const char* why;
        std::string map_id;
        std::optional<std::string> exit, floor;
        std::string character;
        std::string expected_map;
        std::optional<std::string> expected_exit, expected_floor;
    };
    const Row rows[] = {
        { "an unknown map falls back to customs without exit or floor", "nowhere", "exit-pmc", "Ground",
            "pmc", "customs", std::nullopt, std::nullopt },
        { "an exit of the own side stays", "woods", "exit-pmc", "Ground", "pmc", "woods", "exit-pmc",
            "Ground" },
        { "an exit of the other side is dropped", "woods", "exit-scav", std::nullopt, "pmc", "woods",
            std::nullopt, std::nullopt },
        { "a shared exit stays", "woods", "exit-shared", std::nullopt, "scav", "woods", "exit-shared",
            std::nullopt },
        { "an exit without a side stays", "woods", "exit-any", std::nullopt, "scav", "woods", "exit-any",
            std::nullopt },
        { "a transit counts as an exit", "woods", "transit-1", std::nullopt, "pmc", "woods", "transit-1",
            std::nullopt },
        { "a label is no exit", "woods", "label-1", std::nullopt, "pmc", "woods", std::nullopt,
            std::nullopt },
        { "an unknown floor is dropped", "woods", std::nullopt, "Attic", "pmc", "woods", std::nullopt,
            std::nullopt },
        { "a demo map may stay selected", "demo", "exit-pmc", std::nullopt, "pmc", "demo", "exit-pmc",
            std::nullopt },
    };
    const std::vector<model::MapPack> maps
        = { small_map("woods"), small_map("customs"), small_map("demo", true) };
    for (const auto& row : rows) {
        model::Settings settings;
        settings.mapId = row.map_id;
        settings.selectedExit = row.exit;
        settings.floor = row.floor;
        settings.character = row.character;
        engine::reconcile_settings(settings, maps);
        EXPECT_EQ(settings.mapId, row.expected_map) << row.why;
        EXPECT_EQ(settings.selectedExit, row.expected_exit) << row.why;
        EXPECT_EQ(settings.floor, row.expected_floor) << row.why;
    }

    model::Settings settings;
    settings.mapId = "woods";
    settings.selectedExit = "exit-pmc";
    engine::reconcile_settings(settings, {});
    EXPECT_EQ(settings.mapId, "customs") << "an empty catalogue";
    EXPECT_FALSE(settings.selectedExit);
}

TEST(MakeEngine, StartsReadyWithCleanupOnAndLooksOnceForAVisibleGameWindow)
{
    model::Settings settings = model::Settings::make_default();
    settings.cleanup = false;
    platform::FakeDesktop desktop;
    desktop.add(game_window(7, false));
    Engine hidden = engine::make_engine(settings, built_in(), desktop);
    EXPECT_FALSE(hidden.game_detected) << "a hidden game window does not count";
    EXPECT_TRUE(hidden.settings.cleanup);
    EXPECT_EQ(hidden.status, "status.ready");
    EXPECT_FALSE(hidden.tactical_window);

    desktop.add(game_window(8));
    EXPECT_TRUE(engine::make_engine(settings, built_in(), desktop).game_detected);
}

// The restore from real protected files in a temporary home.
struct Restore : ::testing::Test {
    test_support::TempFolder temp;
    test_support::ScopedEnvironment home { "HOME", temp.path().string() };
    test_support::ScopedEnvironment config { "XDG_CONFIG_HOME", (temp / "config").string() };
    test_support::ScopedEnvironment data { "XDG_DATA_HOME", (temp / "data").string() };
    fs::path screenshots = temp / "Screenshots";
    platform::FakeDesktop desktop;

    void SetUp() override { fs::create_directories(screenshots); }

    fs::path path() const { return *engine::resume_path(); }

    model::Settings settings() const
    {
        model::Settings s = model::Settings::make_default();
        s.folder = screenshots.string();
        s.mapId = "customs";
        s.character = "pmc";
        s.gameMode = "pve";
        return s;
    }

    Resume record(std::uint64_t age_ms) const
    {
        Resume r;
        r.version = std::string(kVersion);
        r.saved_at = kNow - age_ms;
        r.map_id = "customs";
        r.folder = screenshots.string();
        r.character = "pmc";
        r.game_mode = "pve";
        r.running = true;
        r.resume_pending = true;
        r.raid.mapId = "customs";
        r.raid.character = "pmc";
        r.raid.listSeenAt = kNow - 5'000;
        r.raid.entries = { { "customs-0c99b6e8e1c7", "listed" } };
        r.position = model::Position { 10.0, 2.0, -20.0, 90.0, kNow - 4'000, "shot.png" };
        r.captures = 12;
        r.test_started_at = 77;
        r.tactical_open = true;
        r.group = { { "members", base::json::Value::array() }, { "pins", base::json::Value::array() } };
        return r;
    }

    void store(std::string_view bytes) const
    {
        ASSERT_TRUE(platform::write_protected_file(path(), engine::kResumeFileName, bytes));
    }

    engine::ResumeSource source() const { return { engine::resume_path(), read_resume }; }

    std::pair<Engine, Restored> start(const model::Settings& s) const
    {
        Engine engine = engine::make_engine(s, built_in(), desktop);
        Restored restored = engine::restore_from_resume(engine, source(), kVersion, kNow, desktop);
        return { std::move(engine), std::move(restored) };
    }
};

TEST_F(Restore, Table)
{
    struct Row {
        const char* why;
        std::function<void(Resume&)> record;
        std::function<void(model::Settings&)> settings;
        RestoreOutcome outcome;
        bool file_kept;
        const char* status;
    };
    auto same = [](auto&) {};
    const Row rows[] = {
        { "fresh record of this version, 899 s old: restored and consumed",
            [](Resume& r) { r.saved_at = kNow - 899'000; }, same, RestoreOutcome::restored, false,
            "status.resumingCapture" },
        { "901 s old: too old, deleted", [](Resume& r) { r.saved_at = kNow - 901'000; }, same,
            RestoreOutcome::stale, false, "status.ready" },
        { "exactly 15 minutes old is still fresh", [](Resume& r) { r.saved_at = kNow - 900'000; }, same,
            RestoreOutcome::restored, false, "status.resumingCapture" },
        { "15 minutes and 1 ms is too old", [](Resume& r) { r.saved_at = kNow - 900'001; }, same,
            RestoreOutcome::stale, false, "status.ready" },
        { "a save time in the future counts as age 0", [](Resume& r) { r.saved_at = kNow + 60'000; }, same,
            RestoreOutcome::restored, false, "status.resumingCapture" },
        { "another schema is deleted", [](Resume& r) { r.schema = 2; }, same, RestoreOutcome::stale, false,
            "status.ready" },
        { "another version is kept for that version, not used", [](Resume& r) { r.version = "0.10.127"; },
            same, RestoreOutcome::other_version, true, "status.ready" },
        { "another map is consumed but not used", [](Resume& r) { r.map_id = "woods"; }, same,
            RestoreOutcome::inconsistent, false, "status.ready" },
        { "a folder differing in letter case is another folder",
            [](Resume& r) { r.folder = r.folder.substr(0, r.folder.size() - 11) + "screenshots"; }, same,
            RestoreOutcome::inconsistent, false, "status.ready" },
        { "another side", [](Resume& r) { r.character = "scav"; }, same, RestoreOutcome::inconsistent, false,
            "status.ready" },
        { "another game mode", [](Resume& r) { r.game_mode = "regular"; }, same, RestoreOutcome::inconsistent,
            false, "status.ready" },
        { "settings that fail validation", same, [](model::Settings& s) { s.pauseKey = s.captureKey; },
            RestoreOutcome::inconsistent, false, "status.ready" },
        { "the folder is gone while running was saved", same,
            [](model::Settings& s) { fs::remove(fs::path(s.folder)); }, RestoreOutcome::inconsistent, false,
            "status.ready" },
        { "the folder is gone but tracking was off", [](Resume& r) { r.running = false; },
            [](model::Settings& s) { fs::remove(fs::path(s.folder)); }, RestoreOutcome::restored, false,
            "status.ready" },
        { "paused wins over the pending resume", [](Resume& r) { r.paused = true; }, same,
            RestoreOutcome::restored, false, "status.capturePaused" },
        { "running with a position", [](Resume& r) { r.resume_pending = false; }, same,
            RestoreOutcome::restored, false, "status.tracking" },
        { "running without a position waits for a fix",
            [](Resume& r) {
                r.resume_pending = false;
                r.position.reset();
            },
            same, RestoreOutcome::restored, false, "status.waitingFix" },
        { "paused and pending are dropped when not running",
            [](Resume& r) {
                r.running = false;
                r.paused = true;
            },
            same, RestoreOutcome::restored, false, "status.ready" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        fs::create_directories(screenshots);
        Resume r = record(60'000);
        row.record(r);
        store(Resume::to_text(r));
        model::Settings s = settings();
        row.settings(s);
        auto [engine, restored] = start(s);
        EXPECT_EQ(restored.outcome, row.outcome);
        EXPECT_EQ(fs::exists(path()), row.file_kept);
        EXPECT_EQ(engine.status, row.status);
        EXPECT_EQ(restored.group.has_value(), row.outcome == RestoreOutcome::restored);
        if (row.outcome != RestoreOutcome::restored) {
            EXPECT_FALSE(engine.running);
            EXPECT_EQ(engine.capture_count, 0u);
            EXPECT_FALSE(engine.position);
        }
        fs::remove(path());
    }
}

TEST_F(Restore, UnparsableContentIsDeletedAndUnreadableContentIsKept)
{
    std::string valid = Resume::to_text(record(1'000));
    struct Row {
        const char* why;
        std::string plaintext;
    };
    const Row rows[] = {
        { "zero bytes", "" },
        { "trailing text after the value", valid + " x" },
        { "not JSON", "resume" },
        { "group missing", R"({"schema":1})" },
    };
    for (const auto& row : rows) {
        store(row.plaintext);
        auto [engine, restored] = start(settings());
        EXPECT_EQ(restored.outcome, RestoreOutcome::unreadable) << row.why;
        EXPECT_FALSE(fs::exists(path())) << row.why;
        EXPECT_EQ(engine.status, "status.ready") << row.why;
    }

    // Plain JSON that was never protected cannot be read back, so it is not the reader's to delete.
    test_support::write_file(path(), valid);
    auto [engine, restored] = start(settings());
    EXPECT_EQ(restored.outcome, RestoreOutcome::no_record);
    EXPECT_TRUE(fs::exists(path()));

    fs::remove(path());
    EXPECT_EQ(start(settings()).second.outcome, RestoreOutcome::no_record);
}

TEST_F(Restore, CopiesTheSavedStateAndTheForegroundGame)
{
    desktop.add(game_window(42));
    desktop.foreground = { 42 };
    Resume r = record(1'000);
    store(Resume::to_text(r));
    auto [engine, restored] = start(settings());
    ASSERT_EQ(restored.outcome, RestoreOutcome::restored);
    EXPECT_TRUE(engine.running);
    EXPECT_FALSE(engine.capture_paused);
    EXPECT_TRUE(engine.resume_pending);
    EXPECT_EQ(engine.raid, r.raid);
    EXPECT_EQ(engine.position, r.position);
    EXPECT_EQ(engine.capture_count, 12u);
    EXPECT_EQ(engine.test_started_at, 77u);
    EXPECT_TRUE(engine.tactical_open);
    EXPECT_EQ(engine.tactical_window, platform::WindowHandle { 42 });
    EXPECT_EQ(engine.tactical_area, (platform::GameRect { 10, 20, 1920, 1080 }));
    EXPECT_EQ(restored.group, r.group);
    EXPECT_EQ(engine.revision, 0u);
}

TEST_F(Restore, TestModeComesBackOnlyWithoutTracking)
{
    for (bool running : { false, true }) {
        Resume r = record(1'000);
        r.running = running;
        r.test_mode = true;
        store(Resume::to_text(r));
        auto [engine, restored] = start(settings());
        ASSERT_EQ(restored.outcome, RestoreOutcome::restored);
        EXPECT_EQ(engine.test_mode, !running) << "running " << running;
        EXPECT_FALSE(engine.tactical_window) << "the game is not in front";
    }
}

TEST_F(Restore, ARecordThatCannotBeDeletedIsNotUsed)
{
    Resume r = record(1'000);
    const std::string text = Resume::to_text(r);
    // The reader hands out a record whose file is already gone, so the deletion before use fails.
    engine::ResumeSource vanished { temp / "elsewhere" / "update-resume.bin",
        [&](const fs::path&) { return std::optional<std::string>(text); } };
    Engine engine = engine::make_engine(settings(), built_in(), desktop);
    auto restored = engine::restore_from_resume(engine, vanished, kVersion, kNow, desktop);
    EXPECT_EQ(restored.outcome, RestoreOutcome::not_consumed);
    EXPECT_FALSE(engine.running);
}

TEST_F(Restore, AnUnknownDataFolderRestoresNothing)
{
    engine::ResumeSource nowhere { std::unexpected(std::string("update.failed")), read_resume };
    Engine engine = engine::make_engine(settings(), built_in(), desktop);
    EXPECT_EQ(engine::restore_from_resume(engine, nowhere, kVersion, kNow, desktop).outcome,
        RestoreOutcome::no_path);
}

TEST_F(Restore, AMapIdThatReconciliationReplacedNoLongerMatches)
{
    model::Settings s = settings();
    s.mapId = "old-map";
    Resume r = record(1'000);
    r.map_id = "old-map";
    store(Resume::to_text(r));
    auto [engine, restored] = start(s);
    EXPECT_EQ(engine.settings.mapId, "customs");
    EXPECT_EQ(restored.outcome, RestoreOutcome::inconsistent);
}

TEST_F(Restore, StartEngineSkipsTheRecordInSelfTestMode)
{
    store(Resume::to_text(record(1'000)));
    for (bool self_test : { true, false }) {
        engine::StartInputs inputs { settings(), built_in(), &desktop, std::string(kVersion), self_test, kNow,
            source() };
        auto started = engine::start_engine(std::move(inputs));
        ASSERT_TRUE(started.engine);
        auto locked = started.engine->lock();
        ASSERT_TRUE(locked);
        EXPECT_EQ((*locked)->running, !self_test);
        EXPECT_EQ(started.restore.outcome, self_test ? RestoreOutcome::skipped : RestoreOutcome::restored);
        EXPECT_EQ(fs::exists(path()), self_test);
    }
}

}
