// A child process saves numbered documents as fast as it can and is killed with SIGKILL at random
// moments. After every kill a fresh load must give the document of the last save the child was told
// succeeded, or the one it was writing — never the defaults, never parts of two documents.

#include "settings_store/settings_store.h"
#include "settings_store/store_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using model::Settings;

constexpr int kKills = 40;
constexpr auto kTimeBudget = std::chrono::seconds(60);
constexpr int kFirstAckTimeoutMs = 20'000;

const std::array kLanguages { "en", "tr", "de", "ru", "es", "fr", "it", "ja", "pl", "cs", "zh-CN", "es-MX" };

// Every field that varies is derived from the counter, so a load that mixed two documents' keys
// would match neither of them.
Settings numbered_document(std::uint64_t counter)
{
    Settings settings = Settings::make_default();
    settings.onboardingVersion = static_cast<std::uint32_t>(counter);
    settings.folder = "C:\\Screens\\run-" + std::to_string(counter);
    settings.overlayX = static_cast<std::int32_t>(counter % 20'001);
    settings.overlayY = static_cast<std::int32_t>((counter * 7) % 20'001);
    settings.language = kLanguages[counter % kLanguages.size()];
    settings.intervalSeconds = 1.0 + static_cast<double>(counter % 1000) / 8.0;
    for (std::uint64_t i = 0; i < counter % 6; ++i) {
        model::UserPin pin;
        pin.id = "pin-" + std::to_string(counter) + "-" + std::to_string(i);
        pin.mapId = "customs";
        pin.name = "Pin " + std::to_string(i);
        pin.x = static_cast<double>(counter);
        pin.z = static_cast<double>(i);
        settings.pins.push_back(pin);
    }
    return settings;
}

using test_support::text_of;

// The child's life: save, tell the parent, count up. Never returns.
[[noreturn]] void save_forever(
    const settings_store::Place& place, std::uint64_t counter, int acknowledgements)
{
    for (;; ++counter) {
        if (!settings_store::save(numbered_document(counter), place))
            ::_exit(3);
        if (::write(acknowledgements, &counter, sizeof counter) != sizeof counter)
            ::_exit(4);
    }
}

// Kills and reaps the child if the test stops early, so no saver outlives it.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid)
        : m_pid(pid)
    {
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    void reaped() { m_pid = -1; }

private:
    pid_t m_pid;
};

TEST(SettingsStoreCrash, AKilledSaveLeavesTheAcknowledgedOrTheInFlightDocument)
{
    test_support::StoreFolder store;
    store.place.log = [](std::string_view) {};
    std::uint64_t acknowledged = 1;
    ASSERT_TRUE(settings_store::save(numbered_document(acknowledged), store.place));

    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 15'000);

    const auto start = std::chrono::steady_clock::now();
    int kills = 0;
    int in_flight_loads = 0;
    for (; kills < kKills && std::chrono::steady_clock::now() - start < kTimeBudget; ++kills) {
        int pipe_ends[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_ends[0]);
            save_forever(store.place, acknowledged + 1, pipe_ends[1]);
        }
        ChildGuard guard(child);
        ::close(pipe_ends[1]);

        // Kill only once this child has stored something, so that every round moves the counter on;
        // then at a random moment of the saves that follow.
        pollfd readable { pipe_ends[0], POLLIN, 0 };
        ASSERT_EQ(::poll(&readable, 1, kFirstAckTimeoutMs), 1) << "the child saved nothing";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        guard.reaped();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child ended with status " << status;

        std::uint64_t counter = 0;
        std::uint64_t previous = acknowledged;
        while (::read(pipe_ends[0], &counter, sizeof counter) == sizeof counter) {
            ASSERT_EQ(counter, acknowledged + 1);
            acknowledged = counter;
        }
        ::close(pipe_ends[0]);
        ASSERT_GT(acknowledged, previous);

        const std::string loaded = text_of(settings_store::load(store.place));
        const bool is_acknowledged = loaded == text_of(numbered_document(acknowledged));
        const bool is_in_flight = loaded == text_of(numbered_document(acknowledged + 1));
        ASSERT_TRUE(is_acknowledged || is_in_flight)
            << "after kill " << kills << " with " << acknowledged << " acknowledged: " << loaded;
        // The next child goes on from whatever the disk holds now.
        if (is_in_flight) {
            acknowledged += 1;
            ++in_flight_loads;
        }
    }
    RecordProperty("kills", kills);
    RecordProperty("in_flight_loads", in_flight_loads);
    EXPECT_GE(kills, 10) << "too few kills within the time budget";
}

}
