#pragma once

// A stand-in for the three price services on one HTTPS server at 127.0.0.1 with a per-run test
// authority: the maker's snapshot service ("/api/market/snapshot?mode=", with entity tags and 304),
// the outside price site ("/api/be/items", game mode from its cookie, three reply shapes) and the
// public game-data feed ("/<mode>/items"); beside them the maker's intelligence service
// ("/api/intelligence?kind=&mode="), the site's weather ("/api/be/weather") and the game publisher's
// status service ("/api/clock", "/api/global/status"). Switches change how each service answers;
// every request is recorded.

#include "fake_client_control/test_ca.h"
#include "fake_market/catalogue.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_market {

enum class Service { snapshot, site, feed, intelligence, weather, clock, status };

enum class SiteShape {
    array, // a bare JSON array of records
    object, // {"gameMode": <code>, "items": [records]}
    text, // {"gameMode": <code>, "items": "<the text form>"}
};

// How a service answers. The defaults give a good answer.
struct Behaviour {
    int status = 200; // another status answers with an empty body
    std::vector<std::string> headers; // extra "Name: value" lines, e.g. "Retry-After: 120"
    std::optional<std::string> body; // replaces the service's own body
    bool gzip = false;
    std::string encoding_name = "gzip"; // the Content-Encoding value sent with `gzip`
    bool corrupt_gzip = false; // a gzip stream damaged in the middle
    bool over_long_length = false; // announces 30,000,000 bytes and sends the usual body
    bool stall = false; // sends the head and part of the body, then nothing
    std::optional<std::string> location; // a 302 to this address
    std::size_t count = SIZE_MAX; // items in the document
    SiteShape site_shape = SiteShape::array;
    std::optional<std::string> game_mode; // the site's "gameMode" member instead of the asked one
    // Snapshot service only.
    std::optional<std::uint64_t> fetched_at; // default: the time of the request
    std::optional<std::string> etag; // default "\"<mode>-1\""; an empty text sends none
    std::optional<std::string> checked_at; // the 304's x-market-checked-at; default now, empty: none
    std::map<std::string, double> prices; // these items' prices instead of the catalogue's
};

struct Request {
    Service service;
    std::string path; // without the query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent

    // The first header of this name, without regard to case.
    std::optional<std::string> header(const std::string& name) const;
};

class Server {
public:
    // Serves the first `item_limit` items of the catalogue (every item by default).
    static std::expected<std::unique_ptr<Server>, std::string> start(
        const fake_client_control::Certificates& certificates, std::size_t item_limit = SIZE_MAX);
    ~Server();

    std::string origin() const; // "https://127.0.0.1:<port>"
    const std::vector<Item>& items() const;

    // The standing behaviour of a service, and one-shot behaviours used first, in order.
    void set(Service service, Behaviour behaviour);
    void queue(Service service, Behaviour behaviour);

    std::vector<Request> requests(Service service) const;
    bool wait_for_requests(Service service, std::size_t count, std::chrono::milliseconds timeout) const;

    void stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

}
