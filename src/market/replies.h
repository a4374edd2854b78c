#pragma once

// The rules that all three price sources share for reading replies and computing wait floors.

#include "http/http_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace market {

// Seconds since 1970 of an HTTP date in the IMF-fixdate, RFC 850 or asctime form. A two-digit RFC 850
// year is read in the century that puts it at most 50 years after `now`.
std::optional<std::uint64_t> http_date(std::string_view text, std::uint64_t now);

// The wait floor of a failed reply: max(60, n) for "retry-after: n", max(60, seconds until the date)
// for a date not earlier than now, else `fallback`.
std::uint64_t retry_after_wait(
    std::optional<std::string_view> header, std::uint64_t now, std::uint64_t fallback);

// The default wait of the two secondary sources after a status without a usable Retry-After.
std::uint64_t secondary_status_wait(long status);

inline constexpr std::uint64_t kNoReplyWait = 120;

// One GET under the body rules: a stated length above 24 MiB is not read, exactly "gzip" (any case)
// is decoded while reading, at most 24 MiB of (decoded) body is kept.
struct Reply {
    enum class Kind {
        no_reply, // no head arrived: connection, TLS, time-out, too many redirects
        status, // a head outside 200-299 (the body is not read)
        failed, // a 2xx whose body broke a body rule; `wait` says how long to wait
        body, // a 2xx with its whole body
    };
    Kind kind = Kind::no_reply;
    http::HttpHead head;
    std::string body;
    std::uint64_t wait = 0;
};

// Gives the memory of a body that has been read back at once, before the table made from it is
// worked on: a reply may hold 24 MiB.
inline void release_body(Reply& reply) { std::string().swap(reply.body); }

Reply get(http::HttpClient& client, const http::HttpRequest& request, std::uint64_t size_wait);

// The wait floor of a secondary source's reply that failed, nothing for one with a body.
std::optional<std::uint64_t> secondary_failure(const Reply& reply, std::uint64_t now);

}
