#pragma once

// The two channels that bring the client-control document from the maker's service: a poll every
// 30 s and a live event stream with back-off. Both are silent; every failure leaves the current
// document in force.

#include "client_control/policy.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace client_control {

// Where the service is: an https origin (scheme, host, optional port) and the trust anchors used to
// check it. An empty `ca_file` means the system's trust store.
struct Endpoint {
    std::string origin;
    std::string ca_file;
};

// The built-in origin of the maker's service.
Endpoint service_endpoint();

inline constexpr std::string_view kDocumentPath = "/api/client/control";
inline constexpr std::string_view kLivePath = "/api/client/control/live";

struct Timings {
    std::chrono::milliseconds poll_interval { 30'000 }; // from the end of one attempt to the next
    std::chrono::milliseconds poll_timeout { 10'000 }; // reply head, and each read of the body
    std::chrono::milliseconds live_connect { 8'000 };
    std::chrono::milliseconds live_silence { 35'000 };
    std::chrono::milliseconds backoff_unit { 1'000 }; // the waits are 1, 2, 4, 8, 15, 15, ... units
};

struct TransportOptions {
    Endpoint endpoint = service_endpoint();
    Timings timings;
};

// The reconnect delay of the live stream, in units: starts at 1, doubles after each wait, never
// more than 15, and starts again at 1 after a connection that delivered a document.
class Backoff {
public:
    // The wait before the next connection; `delivered` tells whether the last one handed a parsed
    // document over.
    unsigned next_wait(bool delivered);

private:
    unsigned m_delay = 1;
};

// Hands received bytes over; true when they formed a document that was passed on to `apply`.
using Deliver = std::function<bool(std::string_view bytes)>;

// The channel loops with what they deliver left open; `poll` and `live` below deliver to
// `parse` and `apply`. They return when their HTTP client cannot be built or `stop` is requested.
void run_poll(const TransportOptions& options, const Deliver& deliver, std::stop_token stop = {});
void run_live(const TransportOptions& options, const Deliver& deliver, std::stop_token stop = {});

// Thread body of the poller: fetches at once, then every 30 s; never returns in the program.
void poll(Host host, std::optional<std::filesystem::path> cache, TransportOptions options = {},
    std::stop_token stop = {});

// The live stream; never returns in the program.
void live(Host host, std::optional<std::filesystem::path> cache, TransportOptions options = {},
    std::stop_token stop = {});

// Starts `live` in the background and returns at once; nobody waits for it.
void spawn_live(Host host, std::optional<std::filesystem::path> cache, TransportOptions options = {},
    std::stop_token stop = {});

// The client-control steps of start-up, in order: the cached document of the application-data
// folder (no cache at all when the folder could not be resolved), the live stream, the poll thread.
void start(Host host, const std::optional<std::filesystem::path>& app_data_folder,
    TransportOptions options = {}, std::stop_token stop = {});

}
