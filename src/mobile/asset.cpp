#include "mobile/routes.h"

#include "assets/assets.h"

namespace mobile {

namespace {

    constexpr std::string_view kPagePolicy
        = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
          "connect-src 'self' ws:; base-uri 'none'; form-action 'none'";

    bool header_safe(std::string_view value) { return header_text(value).has_value(); }

}

std::string phone_media_type(std::string_view path, std::span<const std::uint8_t> bytes)
{
    if (auto signed_type = assets::signature_type(path, bytes))
        return *signed_type;
    return assets::extension_type(path).value_or("application/octet-stream");
}

Reply serve_asset(const FileLookup& files, std::string_view path)
{
    auto bytes = files ? files(path) : std::nullopt;
    if (!bytes)
        return Reply { 404, {}, {} };
    Reply reply;
    std::string type = phone_media_type(path, *bytes);
    reply.headers.emplace_back("content-type", header_safe(type) ? type : "application/octet-stream");
    reply.headers.emplace_back("cache-control", "no-store");
    reply.headers.emplace_back("referrer-policy", "no-referrer");
    reply.headers.emplace_back("x-content-type-options", "nosniff");
    if (path == "mobile.html")
        reply.headers.emplace_back("content-security-policy", std::string(kPagePolicy));
    reply.body = std::move(*bytes);
    return reply;
}

}
