#pragma once

// The phone service's inside: the state every request of one running server shares, the access
// checks in front of the routes, the phone snapshot, the files of the UI packs it serves, and the
// choice of the address it listens on.

#include "base/json.h"
#include "engine/engine.h"
#include "mobile/mobile.h"
#include "platform/network.h"
#include "shell/app.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobile {

inline constexpr std::string_view kCookieName = "raid_session";
inline constexpr std::size_t kLivePermits = 4;
inline constexpr std::size_t kLivePermitsPerPeer = 2;
inline constexpr std::chrono::milliseconds kLiveTick { 250 };

// One running period of a server: the open flag that every request and live channel reads, and
// the live channels to close at once when the server stops, even in the middle of a send.
class Lifetime {
public:
    bool open() const { return m_open.load(std::memory_order_acquire); }
    // Registers what ends one live channel; nothing when the server has stopped already.
    std::optional<std::uint64_t> attach(std::function<void()> close);
    void detach(std::uint64_t id);
    // Clears the open flag, then ends every attached channel.
    void close();

private:
    std::atomic<bool> m_open { true };
    std::mutex m_mutex;
    std::uint64_t m_next = 0;
    std::map<std::uint64_t, std::function<void()>> m_channels;
};

// The live-session permits of one server; taking one never waits. One address holds at most
// `per_peer` of them, so that one host on the network cannot take the phone's channel.
class Permits {
public:
    explicit Permits(std::size_t count, std::size_t per_peer = kLivePermitsPerPeer)
        : m_free(count)
        , m_per_peer(per_peer)
    {
    }
    // Held by one live channel; dropping it returns the permit.
    class Permit {
    public:
        Permit() = default;
        Permit(std::shared_ptr<Permits> owner, std::string peer)
            : m_owner(std::move(owner))
            , m_peer(std::move(peer))
        {
        }
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept
        {
            release();
            m_owner = std::move(other.m_owner);
            m_peer = std::move(other.m_peer);
            return *this;
        }
        ~Permit() { release(); }
        void release()
        {
            if (auto owner = std::exchange(m_owner, nullptr))
                owner->give_back(m_peer);
        }
        explicit operator bool() const { return m_owner != nullptr; }

    private:
        std::shared_ptr<Permits> m_owner;
        std::string m_peer;
    };
    // A permit for a channel from `peer` (its address), or none when all are taken or the address
    // holds its share.
    static Permit try_take(const std::shared_ptr<Permits>& permits, const std::string& peer);
    std::size_t free() const;

private:
    void give_back(const std::string& peer);

    mutable std::mutex m_mutex;
    std::size_t m_free;
    std::size_t m_per_peer;
    std::map<std::string, std::size_t> m_held;
};

// Where the phone's files come from: one exact file of the UI packs, or nothing.
using FileLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)>;
// The group session's state value.
using GroupStateRead = std::function<base::json::Value()>;

// What every request and live channel of one running server gets.
struct RouteState {
    std::string session_token;
    // The dotted address, ":" and the port: what the phone's "host" header must say.
    std::string expected_host;
    engine::Shared engine;
    std::shared_ptr<Lifetime> lifetime;
    std::shared_ptr<Permits> permits;
    Navigation navigation;
    FileLookup files;
    GroupStateRead group_state;
    std::chrono::milliseconds send_timeout { 5'000 };
    // How long a live channel stays open without its phone answering a ping that follows
    // everything sent before it.
    std::chrono::milliseconds answer_timeout { 30'000 };
};

// A session token: 16 random bytes as a version-4 UUID, 32 lower-case hex digits without hyphens.
std::string make_session_token();
// "raid_session=<token>; Path=/; HttpOnly; SameSite=Strict"
std::string session_cookie(std::string_view token);

// A header value as text: accepted only when every byte is visible ASCII or a tab.
std::optional<std::string_view> header_text(std::optional<std::string_view> raw);

// Whether one piece of the "cookie" header, trimmed of spaces and tabs, is exactly
// "raid_session=<token>"; the token is compared in constant time.
bool cookie_holds(std::optional<std::string_view> cookie, std::string_view token);

// The feature switch, the open flag, the host and the cookie, in this order. `host` and `cookie`
// are the header values read as text (nothing when missing or not text).
bool check_session(
    const RouteState& state, std::optional<std::string_view> host, std::optional<std::string_view> cookie);

// The eight files of the page and the "maps/" images.
bool asset_allowed(std::string_view path);

// The request path after its leading "/", percent-decoded; nothing when it does not decode to
// valid UTF-8.
std::optional<std::string> decode_asset_path(std::string_view encoded);

// A complete answer of the asset route.
struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

// The file `path` of the packs, found as the application's asset resolver finds it (the path,
// then with ".html", then with "/index.html", then "index.html"), with its type and the cache,
// referrer, sniffing and (for "mobile.html" only) content-security headers; 404 with nothing when
// the packs hold none of them.
Reply serve_asset(const FileLookup& files, std::string_view path);

// The phone snapshot from copies of its three sources; keys in byte order.
base::json::Value snapshot_of(
    const base::json::Value& navigation, const engine::Engine& engine, const base::json::Value& group_state);
// The snapshot of the server's sources: navigation first, then the Engine with the group state
// read while the Engine lock is held. Poisoned locks are taken over.
base::json::Value snapshot(const RouteState& state);
// The compact JSON text the live channel sends and "/state" answers.
std::string snapshot_text(const RouteState& state);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool is_private(const std::array<std::uint8_t, 4>& address);

// The private IPv4 address to serve on: the default route's when it is private, else the first
// private one of the list; "mobile.networkUnavailable" without a list or a private address.
Result<std::array<std::uint8_t, 4>> choose_address(std::optional<std::array<std::uint8_t, 4>> default_route,
    const Result<std::vector<platform::NetworkAddress>>& interfaces);

std::string dotted(const std::array<std::uint8_t, 4>& address);

}
