#pragma once

// The web client of the overlay service and its one request shape: a JSON body POSTed, the reply
// read up to a cap whether or not its length is declared.

#include "http/http_client.h"
#include "obs/obs.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace obs {

class Client {
public:
    Client(http::HttpClient http, Service service)
        : m_http(std::move(http))
        , m_service(std::move(service))
    {
    }

    const Service& service() const { return m_service; }

    struct Reply {
        long status = 0;
        std::string body; // read only for a status of 200..299
    };

    // POSTs `body` to the service's `path`; nothing when it could not be sent, when it ran out of
    // time, or when a successful reply's body is longer than `cap` (declared or read).
    std::optional<Reply> post(std::string_view path, const std::optional<std::string>& write_token,
        const Value& body, std::chrono::milliseconds timeout, std::size_t cap);

private:
    http::HttpClient m_http;
    Service m_service;
};

inline constexpr std::chrono::milliseconds kRequestTimeout { 8'000 };

}
