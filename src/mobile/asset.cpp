#include "mobile/routes.h"

#include "assets/assets.h"

namespace mobile {

namespace {

    constexpr std::string_view kPagePolicy
        = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
          "connect-src 'self' ws:; base-uri 'none'; form-action 'none'";

    bool header_safe(std::string_view value) { return header_text(value).has_value(); }

}

Reply serve_asset(const FileLookup& files, std::string_view path)
{
    if (!files)
        return Reply { 404, {}, {} };
    // The packs' own fallbacks (".html", "/index.html", then "index.html") and media types; the
    // files are only those of the signed packs.
    auto found = assets::resolve(path, [&](std::string_view key) { return files(key.substr(1)); });
    if (!found)
        return Reply { 404, {}, {} };
    Reply reply;
    const std::string& type = found->media_type;
    reply.headers.emplace_back("content-type", header_safe(type) ? type : "application/octet-stream");
    reply.headers.emplace_back("cache-control", "no-store");
    reply.headers.emplace_back("referrer-policy", "no-referrer");
    reply.headers.emplace_back("x-content-type-options", "nosniff");
    if (path == "mobile.html")
        reply.headers.emplace_back("content-security-policy", std::string(kPagePolicy));
    reply.body = std::move(found->bytes);
    return reply;
}

}
