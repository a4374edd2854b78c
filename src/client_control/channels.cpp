#include "client_control/transport.h"

#include "base/thread_name.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace client_control {

namespace {

    Deliver deliver_to_apply(Host host, std::optional<std::filesystem::path> cache)
    {
        return [host = std::move(host), cache = std::move(cache)](std::string_view bytes) {
            auto policy = parse(bytes);
            if (!policy)
                return false;
            apply(host, cache, std::move(*policy));
            return true;
        };
    }

}

void poll(
    Host host, std::optional<std::filesystem::path> cache, TransportOptions options, std::stop_token stop)
{
    run_poll(options, deliver_to_apply(std::move(host), std::move(cache)), stop);
}

void live(
    Host host, std::optional<std::filesystem::path> cache, TransportOptions options, std::stop_token stop)
{
    run_live(options, deliver_to_apply(std::move(host), std::move(cache)), stop);
}

namespace {

    // A background thread that nobody joins; the program cannot run without it.
    void start_detached(std::function<void()> body)
    {
        try {
            std::thread(std::move(body)).detach();
        } catch (const std::system_error&) {
            std::fputs("failed to spawn thread\n", stderr);
            std::abort();
        }
    }

}

void spawn_live(
    Host host, std::optional<std::filesystem::path> cache, TransportOptions options, std::stop_token stop)
{
    // The stream blocks on its connection for as long as it lives, so it gets a thread of its own
    // rather than a seat on the shared runtime.
    start_detached(
        [host = std::move(host), cache = std::move(cache), options = std::move(options), stop]() mutable {
            base::name_this_thread("client-control");
            live(std::move(host), std::move(cache), std::move(options), stop);
        });
}

void start(Host host, const std::optional<std::filesystem::path>& app_data_folder, TransportOptions options,
    std::stop_token stop)
{
    std::optional<std::filesystem::path> cache;
    if (app_data_folder)
        cache = cache_path(*app_data_folder);
    load_cache(cache);
    spawn_live(host, cache, options, stop);
    start_detached([host = std::move(host), cache, options = std::move(options), stop]() mutable {
        base::name_this_thread("control-poll");
        poll(std::move(host), std::move(cache), std::move(options), stop);
    });
}

}
