#pragma once

// A loot state over a temporary application-data folder and screenshot folder, with a fake desktop
// whose game window is in front, a fake monotonic clock whose sleeps return at once (moving it),
// canned market quotes and a stand-in analysis the test controls.

#include "../support/temp_folder.h"
#include "base/json.h"
#include "engine/event_sink.h"
#include "loot/commands.h"
#include "loot/state.h"
#include "loot/watcher.h"
#include "platform/fake_desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace loot_test {

using namespace std::chrono_literals;

inline constexpr platform::WindowHandle kGame { 0x10 };
inline constexpr const char* kItemId = "5449016a4bdc2d6f028b456f";

inline loot_recognition::LootItem item(std::string id = kItemId, std::uint32_t count = 1)
{
    loot_recognition::LootItem made;
    made.item = std::move(id);
    made.count = count;
    made.confidence = 0.9;
    made.text = "Roubles";
    made.confirmed = true;
    made.firVerified = true;
    return made;
}

inline loot_recognition::RaidLoot record(
    std::string id, std::uint32_t version = loot_recognition::kAnalysisVersion)
{
    loot_recognition::RaidLoot made;
    made.analysisVersion = version;
    made.id = std::move(id);
    made.at = 1'700'000'000'000;
    made.mode = "regular";
    made.filename = "2024-01-01[12-00]_screen.png";
    made.items = { item() };
    made.cropRight = 0.62;
    return made;
}

// Bytes that start like a PNG file, of the given size.
inline std::string screenshot_bytes(std::size_t size, char fill = 'x')
{
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.resize(size, fill);
    return bytes;
}

class LootFixture : public ::testing::Test {
protected:
    LootFixture()
    {
        std::filesystem::create_directories(shots);
        settings.folder = shots.string();
        settings.captureKey = "F12";
        settings.gameMode = "regular";
        desktop.add({ .handle = kGame,
            .image_name = "EscapeFromTarkov.exe",
            .client = platform::GameRect { 0, 0, 800, 600 } });
        desktop.foreground = kGame;
        market::Quote quote;
        quote.id = kItemId;
        quote.price = 120;
        quote.updated = "2024-01-01T12:00:00Z";
        quotes = { quote };
    }

    ~LootFixture() override { stop(); }

    // Ends the watcher of the current state and waits for it, so that it no longer calls into
    // this fixture.
    void stop()
    {
        if (!loot)
            return;
        std::weak_ptr<loot::Loot::Shared> shared = loot->shared();
        loot->shared()->generation.fetch_add(1);
        release_analysis();
        loot.reset();
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!shared.expired() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(shared.expired()) << "the watcher thread did not end";
    }

    loot::Host host()
    {
        loot::Host made;
        made.emit = [this](std::string_view event, std::string payload) { (void)sink.emit(event, payload); };
        made.settings = [this]() -> std::optional<model::Settings> {
            std::lock_guard lock(mutex);
            if (settings_poisoned)
                return std::nullopt;
            return settings;
        };
        made.feature_enabled = [this](std::string_view) { return feature_on.load(); };
        made.app_data_folder = [this]() -> Result<std::filesystem::path> { return app_data; };
        made.quotes = [this](std::string_view mode) -> Result<std::vector<market::Quote>> {
            std::lock_guard lock(mutex);
            quoted_modes.push_back(std::string(mode));
            return quotes;
        };
        made.analyze = [this](const std::filesystem::path& path, std::function<bool()> current) {
            return run_analysis(path, std::move(current));
        };
        made.desktop = &desktop;
        made.steady_now = [this] { return std::chrono::steady_clock::time_point(clock_ms.load() * 1ms); };
        made.sleep = [this](std::chrono::milliseconds duration) {
            clock_ms += duration.count();
            {
                // Called in place, so that a hook keeps its own count from call to call.
                std::lock_guard lock(hook_mutex);
                if (on_sleep)
                    on_sleep(duration);
            }
            // Lets the test thread in between the watcher's polls.
            std::this_thread::yield();
        };
        made.remove_file = [this](const std::filesystem::path& path) -> Result<void> {
            if (removals_fail)
                return std::unexpected(std::string("Operation not permitted"));
            return loot::remove_entry(path);
        };
        return made;
    }

    loot::Loot& load()
    {
        stop();
        auto made = loot::Loot::load(host());
        EXPECT_TRUE(made.has_value());
        loot = *made;
        return *loot;
    }

    std::filesystem::path folder() const { return app_data / "raid-loot-v1"; }
    std::filesystem::path history_file() const { return folder() / "history.json"; }
    std::filesystem::path pending_file() const { return folder() / "pending-review.json"; }

    void write_history(const std::vector<loot_recognition::RaidLoot>& history)
    {
        test_support::write_file(history_file(), base::json::to_text(history));
    }
    void write_pending(const loot_recognition::RaidLoot& draft)
    {
        test_support::write_file(pending_file(), base::json::to_text(draft));
    }

    // A screenshot of the game's naming in the screenshot folder.
    std::filesystem::path write_screenshot(
        std::string name = "2024-01-01[12-00]_screen.png", std::size_t size = 4096)
    {
        auto path = shots / name;
        test_support::write_file(path, screenshot_bytes(size));
        return path;
    }

    // Runs `action` at the watcher's first folder poll from now on, once.
    void on_first_poll(std::function<void()> action)
    {
        std::lock_guard lock(hook_mutex);
        on_sleep = [action = std::move(action), done = false](std::chrono::milliseconds duration) mutable {
            if (done || duration != 120ms)
                return;
            done = true;
            action();
        };
    }

    // Writes a screenshot at the watcher's first folder poll after the key press.
    void screenshot_on_next_poll(std::string name = "2024-01-01[12-00]_screen.png")
    {
        on_first_poll([this, name] { write_screenshot(name); });
    }

    Result<loot_recognition::LootAnalysis> run_analysis(
        const std::filesystem::path& path, std::function<bool()> current)
    {
        {
            std::unique_lock lock(mutex);
            analysed.push_back(path);
            ++analyses_started;
            changed.notify_all();
            changed.wait(lock, [this] { return !hold_analysis; });
        }
        if (throw_in_analysis)
            throw std::runtime_error("analysis broke");
        if (!analysis_error.empty())
            return std::unexpected(analysis_error);
        (void)current;
        return loot_recognition::LootAnalysis { analysis_items, 0.62 };
    }

    void hold_next_analysis()
    {
        std::lock_guard lock(mutex);
        hold_analysis = true;
    }
    void release_analysis()
    {
        std::lock_guard lock(mutex);
        hold_analysis = false;
        changed.notify_all();
    }
    // Waits (bounded) until the analysis has been entered `count` times in all.
    bool wait_for_analyses(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return analyses_started >= count; });
    }

    // Waits (bounded) for the status; the snapshot then.
    loot::LootSnapshot wait_for_status(const std::string& status)
    {
        auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto snapshot = loot->snapshot();
            if (snapshot.status == status || std::chrono::steady_clock::now() > until)
                return snapshot;
            std::this_thread::sleep_for(2ms);
        }
    }

    // Waits (bounded) until `count` events of that name have come.
    std::size_t wait_for_events(std::string_view name, std::size_t count) const
    {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (events_named(name) < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return events_named(name);
    }

    std::size_t events_named(std::string_view name) const
    {
        std::size_t count = 0;
        for (const auto& event : sink.events())
            count += event.name == name;
        return count;
    }

    test_support::TempFolder temp;
    std::filesystem::path app_data = temp / "app";
    std::filesystem::path shots = temp / "shots";
    platform::FakeDesktop desktop;
    engine::RecordingSink sink;

    std::mutex mutex;
    std::mutex hook_mutex;
    std::condition_variable changed;
    model::Settings settings;
    bool settings_poisoned = false;
    std::atomic<bool> feature_on { true };
    std::atomic<bool> removals_fail { false };
    std::atomic<std::int64_t> clock_ms { 1'000'000 };
    std::function<void(std::chrono::milliseconds)> on_sleep;
    std::vector<market::Quote> quotes;
    std::vector<std::string> quoted_modes;
    std::vector<loot_recognition::LootItem> analysis_items { item() };
    std::string analysis_error;
    bool hold_analysis = false;
    std::atomic<bool> throw_in_analysis { false };
    std::vector<std::filesystem::path> analysed;
    int analyses_started = 0;

    std::shared_ptr<loot::Loot> loot;
};

}
