#include "raid_reader/self_test.h"

#include "base/clock.h"
#include "engine/settings_commit.h"
#include "raid_reader/raid_reader.h"

#include <thread>

namespace raid_reader {

Result<void> self_test(const SelfTestHost& host, const engine::Shared& shared, std::string_view image_path)
{
    model::Settings kept_settings;
    model::RaidIntel kept_raid;
    bool kept_running = false;
    std::uint64_t kept_revision = 0;
    model::Settings test_settings;
    {
        auto engine = shared->lock_taking_over();
        kept_settings = engine->settings;
        kept_raid = engine->raid;
        kept_running = engine->running;
        kept_revision = engine->revision;
        engine->settings.mapId = "customs";
        engine->settings.character = "pmc";
        engine->running = true;
        engine->revision += 1;
        test_settings = engine->settings;
    }
    std::uint64_t revision = shared->lock_taking_over()->revision;

    auto slot = host.start_reader();
    slot->hand_over({ std::string(image_path), "customs", "pmc", revision, now_ms() });

    bool arrived = false;
    auto deadline = std::chrono::steady_clock::now() + host.limit;
    while (true) {
        {
            auto engine = shared->lock_taking_over();
            arrived = engine->raid.entries.size() == 10 && engine->raid.remainingSeconds == 1154U;
        }
        if (arrived || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(host.poll);
    }

    bool saved_meanwhile = false;
    {
        auto engine = shared->lock_taking_over();
        // The Engine's settings change only through a save, so a difference means the reader
        // switched maps and stored the switch.
        saved_meanwhile = engine->settings != test_settings;
        engine->settings = kept_settings;
        engine->raid = kept_raid;
        engine->running = kept_running;
        engine->revision = kept_revision;
        // The file must not keep the map the test screenshot switched to.
        if (saved_meanwhile)
            (void)engine::commit_settings(*engine, engine->settings, host.settings_place);
    }
    if (!arrived)
        return std::unexpected(std::string(kRoundTripFailed));
    return {};
}

Result<void> self_test(const shell::AppHandle& app, const engine::Shared& engine,
    std::shared_ptr<engine::EventSink> sink, std::string_view image_path)
{
    SelfTestHost host;
    if (auto road = app.try_state<engine::SettingsRoad>())
        host.settings_place = road->place();
    host.start_reader = [app, engine, sink] { return start(app, engine, sink); };
    return self_test(host, engine, image_path);
}

}
