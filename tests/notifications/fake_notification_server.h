#pragma once

// A private session bus started by the test (never the user's bus) and a small notification
// service on it that records what it is sent and can click a notification.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A dbus-daemon of its own, with no service activation, listening in `folder`.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

struct ReceivedNotification {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints; // each value printed in GVariant text form
    std::int32_t expire_timeout = 0;
    std::uint32_t id = 0;
};

class FakeNotificationServer {
public:
    // Connects to the bus, owns org.freedesktop.Notifications and answers from its own thread.
    FakeNotificationServer(const std::string& bus_address, std::vector<std::string> capabilities);
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    std::vector<ReceivedNotification> received() const;
    // Waits until `count` notifications have arrived (or a generous limit has passed).
    std::vector<ReceivedNotification> wait_for(std::size_t count) const;

    // Emits ActionInvoked(id, action): to `destination` only, or to everyone when empty.
    void click(std::uint32_t id, const std::string& action, const std::string& destination = {});
    // The unique names of the peers that sent notifications, in order.
    std::vector<std::string> senders() const;

    struct Impl;

private:
    Impl* m_impl;
};

// Emits an ActionInvoked look-alike from a connection that does not own the service.
void emit_foreign_action(const std::string& bus_address, std::uint32_t id, const std::string& action);

}
