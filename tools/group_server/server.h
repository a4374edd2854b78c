#pragma once

// A stand-in group server for tests: TLS on 127.0.0.1 with a self-signed certificate made for the
// run, frames of a 4-byte big-endian length and a JSON body, rooms with members, pins, a target and
// chat, pushed room states to the other members, and scripted faults. Its framing is written here
// on its own, apart from the client's, so that one framing fault cannot hide on both sides.
//
// A server stops by itself when its lifetime has passed, so a test that loses track of it cannot
// leave it running.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace group_server {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Certificate {
    std::string certificate_pem;
    std::string key_pem;
    // SHA-256 of the certificate's DER form, 64 lowercase hexadecimal digits.
    std::string fingerprint;
};

// A fresh key pair and a self-signed certificate for 127.0.0.1, localhost and ::1.
std::expected<Certificate, std::string> make_certificate();

// A certificate and key given as PEM texts (such as the build's own, whose digest the test
// configuration pins), with its fingerprint.
std::expected<Certificate, std::string> certificate_from_pem(
    std::string certificate_pem, std::string key_pem);

struct Options {
    // Empty: a certificate of its own, made at start.
    std::optional<Certificate> certificate;
    // 0: any free port.
    std::uint16_t port = 0;
    // Listen on [::1] instead of 127.0.0.1.
    bool ipv6 = false;
    // Joins wait for the room owner's "accept" action instead of entering at once.
    bool approve_joins = false;
    std::chrono::seconds lifetime { 120 };
};

// One request the server read.
struct Received {
    std::string action;
    Json body;
    Json token; // a string or null
    Json id;
    int connection = 0; // numbered from 1 in order of acceptance
    Clock::time_point at;
};

class Server {
public:
    static std::expected<std::unique_ptr<Server>, std::string> start(Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // "127.0.0.1:<port>" or "[::1]:<port>".
    std::string address() const;
    const std::string& fingerprint() const;
    const Certificate& certificate() const;

    // Faults, each for the next request of `action` (an empty action matches any):
    // a failed reply with this "error" member (a JSON value, so non-text codes can be sent);
    void fail_next(std::string action, Json error);
    // these bytes written in place of the reply frame, as they are (a frame header of any length,
    // a body of any depth);
    void send_raw_next(std::string action, std::string bytes);
    // a reply whose "id" is replaced by this value (2.0, "2"), so it matches no request.
    void reply_with_id_next(std::string action, Json id);
    // While silent the server reads requests and answers none.
    void set_silent(bool silent);

    // The server goes away as if killed: every connection is cut and the port closed. The rooms
    // stay, so `resume` brings back the same server on the same port with the same certificate.
    void kill();
    std::expected<void, std::string> resume();

    // Sends the pushed state of the member `token` to that member's connection now.
    void push_to(const std::string& token);

    std::vector<Received> received() const;
    std::vector<Received> received(const std::string& action) const;
    // Waits until `check` holds for what was received; false after `timeout`.
    bool wait_for(std::function<bool(const std::vector<Received>&)> check,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Connections accepted so far.
    int connections() const;

    // A copy of a room by its code, as the owner would see it; null when there is none.
    Json room(const std::string& code) const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The frame of a JSON text: the 4-byte big-endian length, then the text.
std::string frame(const std::string& payload);

}
