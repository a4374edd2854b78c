#pragma once

// The phone companion: a small HTTP and WebSocket service on this machine's private IPv4 address
// that shows the raid on a phone in the same network. The player switches it on and off from the
// desktop; client control can switch it off remotely. Nothing of it is stored: it is off at every
// program start.

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "engine/engine.h"
#include "shell/app.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mobile {

inline constexpr std::uint16_t kPort = 49173;
inline constexpr std::string_view kFailed = "mobile.failed";
inline constexpr std::string_view kNetworkUnavailable = "mobile.networkUnavailable";
inline constexpr std::string_view kPortInUse = "mobile.portInUse";

// The answer of the phone commands: whether a server runs and the address to open on the phone.
struct MobileView {
    bool enabled = false;
    std::string url;

    // {"enabled":…,"url":…} in this order.
    std::string serialize() const;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<MobileView>(
            "struct MobileView", field("enabled", &MobileView::enabled), field("url", &MobileView::url));
    }
};

// How the service binds and how long it gives a phone to take one live message.
struct Options {
    // Binds 127.0.0.1 instead of a private network address (tests only: nothing leaves loopback).
    bool loopback = false;
    // 0 lets the system choose a free port (tests only).
    std::uint16_t port = kPort;
    std::chrono::milliseconds send_timeout { 5'000 };
    // A live channel whose phone answers no ping for this long is closed.
    std::chrono::milliseconds answer_timeout { 30'000 };
};

// The free-form value the desktop hands over for the phone's navigation display.
using Navigation = std::shared_ptr<base::Guarded<base::json::Value>>;

struct RunningServer;

// The managed state: the navigation value (outlives every server) and the slot of the one running
// server. Starts and stops are carried out one at a time, so a stop that overlaps a start always
// finds what the start recorded.
class MobileService {
public:
    explicit MobileService(Options options = {});
    ~MobileService();
    MobileService(const MobileService&) = delete;
    MobileService& operator=(const MobileService&) = delete;

    // Starts the server unless one runs (enabled) or stops the running one (not enabled), and
    // answers the view or "This feature is temporarily unavailable.", "mobile.networkUnavailable",
    // "mobile.portInUse" or "mobile.failed".
    boost::asio::awaitable<Result<MobileView>> set_enabled(
        shell::AppHandle app, engine::Shared engine, bool enabled);
    // The same, carried out on the calling thread.
    Result<MobileView> switch_to(const shell::AppHandle& app, const engine::Shared& engine, bool enabled);

    // The current view, or "mobile.failed" when the slot's lock is poisoned.
    Result<MobileView> status() const;

    const Navigation& navigation() const { return m_navigation; }

private:
    Result<MobileView> start(const shell::AppHandle& app, const engine::Shared& engine);
    Result<MobileView> stop();
    // A server whose task ended on its own leaves the slot, unless a newer one is recorded.
    void forget(const void* server);

    Options m_options;
    Navigation m_navigation;
    std::mutex m_lifecycle;
    // Shared with the server tasks, which clear it when they end on their own.
    std::shared_ptr<base::Guarded<std::optional<RunningServer>>> m_slot;
};

// Command bodies; the command layer has checked the calling window ("main" or "tactical").
boost::asio::awaitable<Result<MobileView>> set_mobile_view(
    const shell::Window& caller, engine::Shared engine, std::shared_ptr<MobileService> service, bool enabled);
Result<MobileView> mobile_status(const shell::Window& caller, const std::shared_ptr<MobileService>& service);
Result<void> set_mobile_navigation(
    const shell::Window& caller, const std::shared_ptr<MobileService>& service, base::json::Value navigation);

// Client control's stop: stops a running server through the registered states, dropping the answer;
// does nothing when either state is missing.
void stop_sharing(const shell::AppHandle& app);

}
