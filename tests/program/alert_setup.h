#pragma once

// What the alert tests of the real program start from: the fake price services, a private session
// bus with a notification server on it, and an installation pointed at both.

#include "market_services.h"
#include "notifications/fake_notification_server.h"
#include "program_fixture.h"
#include "support/temp_folder.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace main_test {

enum class AlertSounds { device, files };

struct AlertSetup {
    // With AlertSounds::files the program's sounds are written to files in `sounds`.
    explicit AlertSetup(AlertSounds where)
    {
        installation.extra = services.environment();
        installation.extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
        if (where == AlertSounds::files) {
            std::filesystem::create_directories(sounds);
            installation.extra.push_back("TOLLENBROOK_TEST_SOUND_FOLDER=" + sounds.string());
        }
        installation.write_packs();
    }

    MarketServices services;
    test_support::TempFolder bus_folder;
    test_support::PrivateBus bus { bus_folder.path() };
    test_support::FakeNotificationServer notifications { bus.address(), { "body" } };
    Installation installation;
    std::filesystem::path sounds = installation.temp / "sounds";
};

// Waits until the market no longer reports `mode` as refreshing. A refresh whose table did not
// change announces nothing, so the market's answer is asked for every few milliseconds within the
// one deadline.
inline bool refreshed(Child& child, const std::string& mode)
{
    auto deadline = std::chrono::steady_clock::now() + main_test::kProgramWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (child.invoke("main", "market_snapshot", R"({"mode":")" + mode + R"("})")["ok"]["refreshing"]
            == false)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}
