#include "commands/open_external.h"

#include "base/result.h"
#include "base/thread_name.h"
#include "base/url.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace commands {

namespace {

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
    auto link = base::parse_url(url);
    if (!link)
        return refused();
    if (window_label == "scanner"
        && (link->scheme != "https" || link->host != kWikiHost || !link->pathname().starts_with("/wiki/")))
        return refused();
    if (link->host && is_shell_host(*link->host))
        return refused();
    if (link->scheme != "http" && link->scheme != "https")
        return refused();
    if (!link->host || link->host->empty() || !link->username.empty() || !link->password.empty()
        || url.size() > kMaxLinkLength)
        return refused();
    return link->href();
}

Result<void> start_opener(const std::string& link)
{
    std::string program = "xdg-open";
    std::string argument = link;
    char* argv[] = { program.data(), argument.data(), nullptr };
    // SIGPIPE back to its default for the opener (this process ignores it).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    int failed = posix_spawnp(&child, program.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return refused();
    // The opener hands the link to the browser and ends; it is reaped away from the calling thread.
    std::thread([child] {
        base::name_this_thread("opener-reap");
        int status = 0;
        (void)::waitpid(child, &status, 0);
    }).detach();
    return {};
}

Result<void> open_external(const shell::Window& caller, const std::string& url)
{
    auto link = TRY(checked_link(caller.label(), url));
    return start_opener(link);
}

}
