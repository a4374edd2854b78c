#pragma once

// A runtime loop over a real screenshot folder, a real watcher and a real Engine, with a desktop
// and a clock of the test's own. Passes are driven one at a time.

#include "engine/engine.h"
#include "engine/event_sink.h"
#include "platform/fake_desktop.h"
#include "runtime/loop.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runtime_test {

using namespace std::chrono_literals;

inline constexpr platform::WindowHandle kGame { 0x10 };

// A screenshot name at x; the rotation of `rotation` (heading 90 by default).
inline std::string shot_name(
    double x, std::string_view rotation = "0, 0.7071068, 0, 0.7071068", int serial = 0)
{
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "2024-05-17[21-03]_%g, 2, 3_%.*s_%d.png", x,
        static_cast<int>(rotation.size()), rotation.data(), serial);
    return buffer;
}

inline void set_modified(const std::filesystem::path& path, std::uint64_t ms)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class LoopFixture : public ::testing::Test {
protected:
    LoopFixture()
    {
        std::filesystem::create_directories(shots);
        std::filesystem::create_directories(staging);
        engine::Engine initial;
        initial.settings.folder = shots.string();
        shared = engine::share(std::move(initial));
        desktop.add({ .handle = kGame,
            .image_name = "EscapeFromTarkov.exe",
            .client = platform::GameRect { 0, 0, 800, 600 } });
        desktop.foreground = kGame;
    }

    void start(bool self_test = false)
    {
        runtime::Host host;
        host.sink = &sink;
        host.desktop = &desktop;
        host.feature_enabled = [this](std::string_view feature) {
            return !switched_off.contains(std::string(feature))
                && (feature != "tracking" || tracking_enabled);
        };
        host.maps_enabled = [this] { return maps_enabled; };
        host.loot = loot;
        host.now = [this] { return now; };
        host.self_test = self_test;
        host.arrivals_file = arrivals_file;
        loop = std::make_unique<runtime::Loop>(std::move(host), shared, slot);
        // Past the first focus and presence checks, so the game window's state has settled.
        pass();
        pass(1100ms);
    }

    // What the tracking command does: running, a new revision.
    void set_running(bool running)
    {
        auto engine = shared->lock_taking_over();
        engine->running = running;
        engine->status = running ? "status.waitingFix" : "status.stopped";
        ++engine->revision;
    }

    template <typename F> auto with_engine(F&& f)
    {
        auto engine = shared->lock_taking_over();
        return f(*engine);
    }

    void pass(std::chrono::milliseconds step = 25ms)
    {
        now += step;
        loop->pass();
    }

    // Passes until `done` holds, at most 5 s of real time.
    template <typename F> bool pass_until(F&& done)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            pass();
            if (done())
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Waits until the watcher has queued `count` items, so that one pass sees them all.
    bool wait_for_events(std::size_t count)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (loop->watch().events->size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // A file made elsewhere with its time set, then moved in, so the watcher sees it complete.
    std::filesystem::path arrive(
        const std::string& name, std::uint64_t modified_ms, std::string_view bytes = "png")
    {
        auto made = staging / name;
        test_support::write_file(made, bytes);
        set_modified(made, modified_ms);
        auto path = shots / name;
        std::filesystem::rename(made, path);
        return path;
    }

    // A file put in place without any event the watcher follows (a hard link makes only a creation
    // event), as if the watcher had missed it.
    std::filesystem::path slip_in(const std::string& name, std::uint64_t modified_ms)
    {
        auto made = staging / name;
        test_support::write_file(made, "png");
        set_modified(made, modified_ms);
        auto path = shots / name;
        std::filesystem::create_hard_link(made, path);
        std::filesystem::remove(made);
        return path;
    }

    std::size_t state_events() const
    {
        std::size_t count = 0;
        for (const auto& event : sink.events())
            count += event.name == "compass-state";
        return count;
    }

    std::optional<model::Position> position()
    {
        return with_engine([](engine::Engine& e) { return e.position; });
    }

    test_support::TempFolder home;
    std::filesystem::path shots = home / "shots";
    std::filesystem::path staging = home / "staging";
    engine::Shared shared;
    engine::RecordingSink sink;
    platform::FakeDesktop desktop;
    runtime::Clock::time_point now = runtime::Clock::time_point {} + 1h;
    bool tracking_enabled = true;
    // Client-control features switched off, and the "maps" page.
    std::set<std::string> switched_off;
    bool maps_enabled = true;
    // Where the loops started next write their arrivals down; empty keeps them in memory.
    std::filesystem::path arrivals_file;
    runtime::LootHooks loot;
    std::shared_ptr<runtime::RaidReaderSlot> slot = std::make_shared<runtime::RaidReaderSlot>();
    std::unique_ptr<runtime::Loop> loop;
};

}
