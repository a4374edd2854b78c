#include "raid_reader/raid_reader.h"
#include "raid_reader/self_test.h"
#include "screens.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Value = base::json::Value;

// The self-test's own reader runs on a thread of its own, with scripted recognition.
class ReaderSelfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine::Engine state;
        state.maps = raid_test::catalogue();
        state.settings.mapId = "woods";
        state.settings.character = "scav";
        state.revision = 41;
        state.raid.mapId = "woods";
        state.raid.character = "scav";
        state.raid.entries = { { "woods-exit", "listed" } };
        shared = engine::share(std::move(state));
        settings_folder = temp / "settings";
    }

    raid_reader::SelfTestHost host(std::vector<std::string> rows)
    {
        raid_reader::SelfTestHost host;
        host.settings_place.folder = [this] { return Result<std::filesystem::path>(settings_folder); };
        host.settings_place.log = [](std::string_view) {};
        host.limit = std::chrono::seconds(20);
        host.start_reader = [this, rows] {
            auto slot = std::make_shared<raid_reader::RaidReaderSlot>();
            raid_reader::ReaderHost reader_host;
            reader_host.sink = &sink;
            reader_host.settings_place = hostless_place();
            reader_host.prepare_state = [this, rows](raid_reader::ReaderState& state) {
                for (const auto& row : rows)
                    script->answers.push_back(row);
                state.make_session = raid_test::scripted(script);
            };
            readers.emplace_back([slot, reader_host, engine = shared] {
                raid_reader::Reader reader(reader_host, engine, slot);
                reader.handle_next();
            });
            return slot;
        };
        return host;
    }

    settings_store::Place hostless_place()
    {
        settings_store::Place place;
        place.folder = [this] { return Result<std::filesystem::path>(settings_folder); };
        place.log = [](std::string_view) {};
        return place;
    }

    void TearDown() override
    {
        for (auto& reader : readers)
            reader.join();
    }

    // What the self-test must put back.
    void expect_restored()
    {
        auto engine = shared->lock_taking_over();
        EXPECT_EQ(engine->settings.mapId, "woods");
        EXPECT_EQ(engine->settings.character, "scav");
        EXPECT_EQ(engine->revision, 41U);
        EXPECT_FALSE(engine->running);
        ASSERT_EQ(engine->raid.entries.size(), 1U);
        EXPECT_EQ(engine->raid.mapId, "woods");
    }

    test_support::TempFolder temp;
    std::filesystem::path settings_folder;
    engine::Shared shared;
    engine::RecordingSink sink;
    std::shared_ptr<raid_test::ScriptedOcr> script = std::make_shared<raid_test::ScriptedOcr>();
    std::vector<std::thread> readers;
};

std::vector<std::string> rows_of(const std::vector<raid_screen::ExpectedExit>& exits)
{
    std::vector<std::string> rows;
    for (const auto& row : raid_screen::rows_for(exits))
        rows.push_back(row.text);
    return rows;
}

TEST_F(ReaderSelfTest, TheKnownScreenshotRoundTripsAndEverythingIsPutBack)
{
    auto shot = raid_test::render_shot(temp / "smoke.png", 1920, 1080, "customs", 10);
    EXPECT_TRUE(raid_reader::self_test(host(rows_of(shot.exits)), shared, shot.path.string()));
    expect_restored();
    EXPECT_FALSE(std::filesystem::exists(settings_folder / "settings.json")) << "nothing was saved";
}

TEST_F(ReaderSelfTest, OtherContentRunsOutOfTime)
{
    auto shot = raid_test::render_shot(temp / "smoke.png", 1920, 1080, "customs", 9);
    auto test_host = host(rows_of(shot.exits));
    test_host.limit = std::chrono::milliseconds(300);
    EXPECT_EQ(raid_test::error_of(raid_reader::self_test(test_host, shared, shot.path.string())),
        "Screenshot worker roundtrip failed");
    expect_restored();
}

TEST_F(ReaderSelfTest, AMapSwitchDuringTheTestIsUndoneInTheSettingsFileToo)
{
    // Ten exits of another map: the reader switches to it and saves the switch.
    auto shot = raid_test::render_shot(temp / "smoke.png", 1920, 1080, "shoreline", 10);
    auto test_host = host(rows_of(shot.exits));
    // Ten exits and 1,154 s arrive with the switch, so the round trip ends once it is saved.
    test_host.limit = std::chrono::seconds(20);
    EXPECT_TRUE(raid_reader::self_test(test_host, shared, shot.path.string()));
    expect_restored();
    auto stored = test_support::read_file(settings_folder / "settings.json");
    ASSERT_TRUE(stored) << "the reader saved its switch";
    EXPECT_EQ(Value::parse(*stored)["mapId"], "woods") << "and the restored settings were saved over it";
    EXPECT_EQ(Value::parse(*stored)["character"], "scav");
}

}
