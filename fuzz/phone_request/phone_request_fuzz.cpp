// Any bytes as what a phone sends the companion service: the request head is read as the service
// reads it (the same HTTP parser and header limit), then its "host" and "cookie" headers and its
// path go through the service's own checks. A session cookie is held only when one piece of it is
// exactly the expected pair, and a decoded path that passes holds no empty, "." or ".." piece.

#include "mobile/routes.h"
#include "mobile/server.h"

#include "fuzz_check.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace beast = boost::beast;
namespace http = beast::http;
using fuzz::check;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

void check_cookie(std::optional<std::string_view> cookie)
{
    bool held = mobile::cookie_holds(cookie, kToken);
    if (!held)
        return;
    // Holding means some piece, blanks trimmed, is exactly the pair.
    const std::string pair = std::string(mobile::kCookieName) + "=" + std::string(kToken);
    check(cookie && cookie->find(pair) != std::string_view::npos);
}

void check_path(std::string_view target)
{
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty() || path.front() != '/')
        return;
    auto decoded = mobile::decode_asset_path(path.substr(1));
    if (!decoded || !mobile::asset_allowed(*decoded))
        return;
    check(decoded->find('\\') == std::string::npos && decoded->find('\0') == std::string::npos);
    std::string_view rest = *decoded;
    while (true) {
        std::size_t end = rest.find('/');
        std::string_view piece = rest.substr(0, end);
        check(!piece.empty() && piece != "." && piece != "..");
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The raw text as one cookie header value and as a path as well, so that the checks are
    // reached without a well-formed head around them.
    check_cookie(mobile::header_text(bytes));
    check_path(bytes);

    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(mobile::kMaxHeaderBytes));
    parser.eager(true);
    beast::error_code failed;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), failed);
    if (failed || !parser.is_header_done())
        return 0;
    const auto& request = parser.get();
    auto header = [&](http::field name) -> std::optional<std::string_view> {
        auto found = request.find(name);
        if (found == request.end())
            return std::nullopt;
        return mobile::header_text(std::string_view(found->value().data(), found->value().size()));
    };
    if (auto host = header(http::field::host))
        check(host->find_first_of("\r\n") == std::string_view::npos);
    check_cookie(header(http::field::cookie));
    check_path(std::string_view(request.target().data(), request.target().size()));
    return 0;
}
