#include "engine/engine.h"
#include "engine/fixtures.h"
#include "engine/start.h"
#include "platform/fake_desktop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Writers change several fields together under the lock while others broadcast; every payload
// must show one of the states the writers left, never a mixture.
TEST(Concurrency, EveryBroadcastIsOneConsistentState)
{
    platform::FakeDesktop desktop;
    auto shared = engine::share(
        engine::make_engine(model::Settings::make_default(), engine_test::built_in(), desktop));
    engine::RecordingSink sink;

    constexpr int kThreads = 4;
    constexpr int kChangesPerThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kChangesPerThread; ++i) {
                {
                    auto locked = shared->lock();
                    ASSERT_TRUE(locked);
                    engine::Engine& e = **locked;
                    const std::uint64_t n = ++e.capture_count;
                    e.position = model::Position { static_cast<double>(n), 0.0, -static_cast<double>(n),
                        std::nullopt, n, "shot-" + std::to_string(n) + ".png" };
                    e.raid.listSeenAt = n;
                    e.raid.entries.assign(n % 5, model::RaidExit { "exit-" + std::to_string(n), "listed" });
                    e.status = "status.tracking";
                    e.running = n % 2 == 0;
                    e.settings.mapId = t % 2 ? "woods" : "customs";
                    e.settings.quests.active.assign(n % 7, "quest-" + std::to_string(n));
                }
                engine::emit_state(sink, shared);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto events = sink.events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kChangesPerThread));
    std::uint64_t previous = 0;
    for (const auto& event : events) {
        ASSERT_EQ(event.name, "compass-state");
        auto view = base::json::from_text<engine::EngineSnapshot>(event.payload);
        ASSERT_TRUE(view) << view.error();
        const std::uint64_t n = view->captureCount;
        ASSERT_TRUE(view->position);
        EXPECT_EQ(view->position->x, static_cast<double>(n));
        EXPECT_EQ(view->position->z, -static_cast<double>(n));
        EXPECT_EQ(view->position->observedAt, n);
        EXPECT_EQ(view->position->filename, "shot-" + std::to_string(n) + ".png");
        EXPECT_EQ(view->raid.listSeenAt, n);
        EXPECT_EQ(view->raid.entries.size(), n % 5);
        EXPECT_EQ(view->running, n % 2 == 0);
        EXPECT_EQ(view->settings.quests.active.size(), n % 7);
        for (const auto& quest : view->settings.quests.active)
            EXPECT_EQ(quest, "quest-" + std::to_string(n));
        // Broadcasts are queued under the lock, so they arrive in the order of the states they show.
        EXPECT_GE(n, previous);
        previous = n;
    }
    EXPECT_EQ(previous, static_cast<std::uint64_t>(kThreads * kChangesPerThread));
}

}
