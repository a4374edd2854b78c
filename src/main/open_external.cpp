#include "main/open_external.h"

#include <glib.h>

#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <thread>

extern char** environ;

namespace main {

namespace {

    // The parts of an absolute URL that the checks read.
    struct Link {
        std::string scheme;
        std::string username;
        bool has_password = false;
        std::optional<std::string> host;
        std::string path;
        std::string serialization;
    };

    std::optional<Link> parse_absolute(std::string_view text)
    {
        std::string owned(text);
        GError* failure = nullptr;
        GUri* uri = g_uri_parse(
            owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED), &failure);
        if (!uri) {
            g_clear_error(&failure);
            return std::nullopt;
        }
        Link link;
        link.scheme = g_uri_get_scheme(uri);
        if (const char* user = g_uri_get_user(uri))
            link.username = user;
        link.has_password = g_uri_get_password(uri) != nullptr;
        if (const char* host = g_uri_get_host(uri); host && *host)
            link.host = std::string(host);
        link.path = g_uri_get_path(uri);
        char* serialized = g_uri_to_string(uri);
        link.serialization = serialized;
        g_free(serialized);
        g_uri_unref(uri);
        for (auto& c : link.scheme)
            c = static_cast<char>(g_ascii_tolower(c));
        if (link.host)
            for (auto& c : *link.host)
                c = static_cast<char>(g_ascii_tolower(c));
        return link;
    }

    // The host names under which the shell serves the front-end's pages and its command channel.
    bool is_shell_host(std::string host)
    {
        while (!host.empty() && host.back() == '.')
            host.pop_back();
        return host == "localhost" || host == "ipc.localhost";
    }

    std::unexpected<std::string> refused() { return std::unexpected(std::string("error.url")); }

}

Result<std::string> checked_link(std::string_view window_label, std::string_view url)
{
    auto link = parse_absolute(url);
    if (!link)
        return refused();
    if (window_label == "scanner"
        && (link->scheme != "https" || link->host != kWikiHost || !link->path.starts_with("/wiki/")))
        return refused();
    if (link->host && is_shell_host(*link->host))
        return refused();
    if (link->scheme != "http" && link->scheme != "https")
        return refused();
    if (!link->host || !link->username.empty() || link->has_password || url.size() > kMaxLinkLength)
        return refused();
    return std::move(link->serialization);
}

Result<void> start_opener(const std::string& link)
{
    std::string program = "xdg-open";
    std::string argument = link;
    char* argv[] = { program.data(), argument.data(), nullptr };
    pid_t child = 0;
    if (posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return refused();
    // The opener hands the link to the browser and ends; it is reaped away from the calling thread.
    std::thread([child] {
        int status = 0;
        (void)::waitpid(child, &status, 0);
    }).detach();
    return {};
}

Result<void> open_external(const shell::Window& caller, const std::string& url)
{
    auto link = checked_link(caller.label(), url);
    if (!link)
        return std::unexpected(std::move(link.error()));
    return start_opener(*link);
}

}
