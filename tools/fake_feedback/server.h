#pragma once

// A stand-in for the maker's scan-feedback service on one HTTPS server at 127.0.0.1 with a per-run
// test authority. It keeps a submit quota per client key, turns accepted submissions into waiting
// reports, hands the waiting reports out in batches, deletes acknowledged ones and empties its queue
// on a confirmed clear; reviewer endpoints accept only the reviewer keys the test registered.
// Behaviours replace an endpoint's answer once or for good; every request is recorded.

#include "fake_client_control/test_ca.h"

#include "base/json_value.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_feedback {

using Json = nlohmann::json;

inline constexpr std::string_view kBasePath = "/api/client/scanner-feedback";
// What "/clear" must carry before the queue is emptied.
inline constexpr std::string_view kClearConfirmation = "empty-the-whole-feedback-queue";

enum class Endpoint { pending, quota, submit, fetch, ack, clear, other };

// How an endpoint answers instead of its own way. The defaults change nothing.
struct Behaviour {
    std::optional<int> status; // with `body`, or alone with the endpoint's own body
    std::optional<std::string> body; // sent as it is
    std::vector<std::string> headers; // extra "Name: value" lines
    bool drop = false; // closes the connection without any reply
    bool stall = false; // sends the head and part of the body, then nothing
    bool cut_short = false; // announces more body than it sends, then closes the connection
};

struct Request {
    Endpoint endpoint = Endpoint::other;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
};

struct Options {
    std::size_t quota_limit = 5; // accepted submissions per client key
    std::size_t batch_size = 2; // reports per fetch
};

class Server {
public:
    static std::expected<std::unique_ptr<Server>, std::string> start(
        const fake_client_control::Certificates& certificates, Options options = {});
    ~Server();

    std::string origin() const; // "https://127.0.0.1:<port>"
    std::string base() const; // origin() + kBasePath

    void add_reviewer_key(const std::string& key);
    // A waiting report, exactly as the fetch will send it (it need not be a valid report).
    void add_report(Json report);
    // A waiting report sent as the bytes `text` inside the batch, whatever they hold; an
    // acknowledgement of `id` drops it.
    void add_raw_report(std::optional<std::string> id, std::string text);
    // From now on acknowledgements of `id` answer {"deleted":0} and the report stays waiting.
    void keep(const std::string& id);
    void set_batch_size(std::size_t size);
    std::vector<Json> reports() const;

    // The standing behaviour of an endpoint, and one-shot behaviours used first, in order.
    void set(Endpoint endpoint, Behaviour behaviour);
    void queue(Endpoint endpoint, Behaviour behaviour);

    std::vector<Request> requests(Endpoint endpoint) const;
    std::size_t quota_used(const std::string& client_key) const;

    void stop();

    // A well-formed report: the image in standard Base64, the receipt time in milliseconds.
    static Json report(
        const std::string& id, std::string_view image, Json metadata, std::uint64_t received_at);
    // `size` bytes that pass as a PNG: the signature followed by filler.
    static std::string png_like(std::size_t size);

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}
