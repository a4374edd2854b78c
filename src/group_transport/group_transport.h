#pragma once

// One client's connection to the group server: TLS over TCP, frames of a 4-byte big-endian length
// and one JSON value, requests answered by the reply that carries their id, and room states that
// the server pushes at any time.
//
// The server is recognised by the SHA-256 digest of its certificate alone: the TLS layer checks no
// chain, expiry or host name. The digest must equal the pin; without a pin it must equal the
// digest remembered for that server in the trust store (a protected file), and the first contact
// remembers it.

#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace group_transport {

using base::json::Value;

inline constexpr std::size_t kMaxRequestPayload = 262'144;
inline constexpr std::uint32_t kMaxFramePayload = 2'000'000;
inline constexpr std::size_t kMaxReadBytes = 16'384;

// The most array elements and object members one incoming frame may hold. A room state of 8
// members, 100 pins, its chat and quests is a few thousand; the rest is room for what the server
// adds, while a frame's tree stays near 10 MiB however its 2,000,000 bytes are spent.
inline constexpr std::size_t kMaxFrameValues = 65'536;
// A receive buffer whose room grew past this for one large frame gives it back once the frame is
// taken.
inline constexpr std::size_t kKeptBufferBytes = 4 * kMaxReadBytes;

// The strict text reader for text from outside the program: it counts every array element and
// every object member it hands out against one budget, so that a small text of many tiny values
// cannot build a tree many times its size. Values passed over with skip() build nothing and are not
// counted.
class CountingInput final : public base::json::ForwardingInput {
public:
    CountingInput(std::string_view text, std::size_t budget);

    Result<bool> next_element() override;
    Result<std::optional<std::string_view>> next_key() override;
    // After the document: only white space may follow.
    Result<void> finish();
    // Passes over the rest of the array whose opening was just taken, counting nothing.
    Result<void> skip_rest_of_array();

private:
    Result<void> spend();

    base::json::TextInput* m_text;
    std::size_t m_left;
};

// One document of T read through a CountingInput of `max_values`.
template <class T> Result<T> read_within(std::string_view text, std::size_t max_values)
{
    CountingInput in(text, max_values);
    Result<T> result(std::in_place);
    TRY(base::json::Codec<T>::read(in, *result));
    TRY(in.finish());
    return result;
}

// What an incoming frame says, and nothing else of it.
struct Frame {
    // "type" is the string "state".
    bool state_push = false;
    // "id", when it is a non-negative integer.
    std::optional<std::uint64_t> id;
    // "ok" is the boolean true.
    bool ok = false;
    // "error" and "data", null when absent.
    Value error;
    Value data;
};

// One frame's payload read as a Frame, walking the text once and keeping only "data" and "error";
// other members and payloads that are no object are checked but build nothing. "group.unavailable"
// when the payload is not one JSON value within the JSON layer's nesting limit, or when "type",
// "id", "ok", "error" and "data" together hold more than `max_values` elements and members.
Result<Frame> read_frame_payload(std::string_view payload, std::size_t max_values = kMaxFrameValues);

// Takes one frame from the front of `buffer`: the frame, nothing while it is incomplete, or
// "group.unavailable" for a length of 0 or above kMaxFramePayload and for a payload that
// read_frame_payload refuses. A frame taken leaves the bytes after it.
Result<std::optional<Frame>> take_frame(std::string& buffer);

// The time limits of a connection; tests shorten them. Each bounds a whole step, however the
// server paces its bytes.
struct Limits {
    // The name resolution, and then connecting to one of the addresses found.
    std::chrono::milliseconds connect { 3'000 };
    // The TLS handshake, and the writing of one request.
    std::chrono::milliseconds socket { 3'000 };
    // One read of the worker's poll.
    std::chrono::milliseconds idle_read { 35 };
    // From the written request to its reply.
    std::chrono::milliseconds reply { 5'000 };
};

// One socket address a name resolved to.
struct Address {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    // The sockaddr itself.
    std::vector<unsigned char> bytes;
};

// The addresses of a host and port in the resolver's order; none when the name does not resolve.
// It may block for as long as the system's resolver does: the connection waits for it no longer
// than its connect limit, on a thread of its own, with no lock held.
using Resolver = std::function<std::vector<Address>(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo), for TCP.
std::vector<Address> system_resolver(const std::string& host, const std::string& port);

// Whether a connection without a pin may remember a server's digest on first contact. Only the
// self-test's does: in normal use an empty pin means the deployment names no server identity, and
// no session is opened at all.
enum class FirstUse { refused, trusted };

class Connection {
public:
    // Closed until the first request.
    Connection(std::filesystem::path trust_store, std::string pin, FirstUse first_use = FirstUse::refused,
        Limits limits = {}, Resolver resolver = system_resolver);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends {"action","body","id","token"} to `server` (a normalised "host:port"), connecting first
    // when no session to it is open, and waits for the reply with the same id: its "data" (null
    // when absent), or "group." and the server's error code, or "group.invalidServer",
    // "group.unavailable", "group.identityChanged", "group.saveSession", "group.invalidRequest".
    // "group.unavailable" drops the session; the next request connects anew with id 1. The server's
    // name is resolved with the connection's lock released, and given up at the connect limit.
    Result<Value> request(std::string_view server, std::string_view action,
        const std::optional<std::string>& token, const Value& body);

    // The worker's poll: reads up to `max_frames` frames while a session is open, keeps the newest
    // pushed state, and takes out the pushed state held (also one that arrived while a request
    // waited). A read error closes the session and drops the held state.
    std::optional<Value> take_pushed_state(std::size_t max_frames = 64);

    bool is_open() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Whether the trust store must be updated (true) or is fine as it is (false), or
// "group.identityChanged". All comparisons are exact.
Result<bool> check_identity(
    std::string_view pin, const std::optional<std::string>& stored, std::string_view presented);

// The code when `error` is a text of fewer than 40 bytes made only of ASCII letters and digits
// (the empty text passes).
std::optional<std::string> valid_error_code(const Value& error);

// Server address to accepted digest, kept as the protected file of this role.
inline constexpr std::string_view kTrustStoreRole = base::kept::group_trust.name();
using TrustStore = std::map<std::string, std::string>;
// A store of more servers than this is unreadable: one machine meets a handful.
inline constexpr std::size_t kMaxTrustedServers = 4'096;
Result<TrustStore> parse_trust_store(std::string_view bytes);
std::string serialize_trust_store(const TrustStore& store);

}
