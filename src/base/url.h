#pragma once

// Absolute URLs read as the URL Standard (WHATWG) reads them, the way browsers do: a leading blank
// is dropped, "https:host" is "https://host/", a space in the path is percent-encoded, hosts are
// lower-cased and internationalised names turned into their ASCII form. Only absolute URLs are
// read: there is no base URL to resolve a relative one against.

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct Url {
    // Lower case, without the ":".
    std::string scheme;
    // Percent-encoded; empty when absent.
    std::string username;
    std::string password;
    // The serialized host: a domain in ASCII, a dotted IPv4 address, an IPv6 address in brackets,
    // or an opaque host of a non-special scheme. Nothing for a URL without an authority; empty
    // for "file:" URLs without a host.
    std::optional<std::string> host;
    // Nothing for the scheme's default port.
    std::optional<std::uint16_t> port;
    // The path's segments, or with `opaque_path` the whole path as one text ("mailto:a@b").
    std::vector<std::string> path;
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Whether the scheme is one of "ftp", "file", "http", "https", "ws" and "wss".
    bool special() const;
    // "/a/b", or the opaque path.
    std::string pathname() const;
    // The URL's own serialization.
    std::string href() const;
};

// The URL, or "invalid URL" for text that is no absolute URL.
Result<Url> parse_url(std::string_view input);

}
