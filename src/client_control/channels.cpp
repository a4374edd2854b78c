#include "client_control/transport.h"

#include <pthread.h>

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

void poll(Host host, std::optional<std::filesystem::path> cache, TransportOptions options, std::stop_token stop)
{
    run_poll(options, deliver_to_apply(std::move(host), std::move(cache)), stop);
}

void live(Host host, std::optional<std::filesystem::path> cache, TransportOptions options, std::stop_token stop)
{
    run_live(options, deliver_to_apply(std::move(host), std::move(cache)), stop);
}

void spawn_live(Host host, std::optional<std::filesystem::path> cache, TransportOptions options)
{
    // The stream blocks on its connection for as long as it lives, so it gets a thread of its own
    // rather than a seat on the shared runtime.
    std::thread([host = std::move(host), cache = std::move(cache), options = std::move(options)]() mutable {
        pthread_setname_np(pthread_self(), "client-control");
        live(std::move(host), std::move(cache), std::move(options));
    }).detach();
}

}
