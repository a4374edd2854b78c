#include "main/entry.h"

#include "base/error.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace main {

StartMode start_mode(std::span<const std::string> arguments)
{
    if (arguments.size() >= 2 && arguments[1] == "--inspect-raid")
        return StartMode::inspection;
    if (std::ranges::find(arguments, std::string("--smoke-test")) != arguments.end())
        return StartMode::self_test;
    return StartMode::normal;
}

Result<void> run_on_large_stack(std::function<void()> work)
{
    pthread_attr_t attributes;
    if (int failed = pthread_attr_init(&attributes); failed != 0)
        return base::error_message(
            std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
    int failed = pthread_attr_setstacksize(&attributes, kContextStackSize);
    pthread_t thread {};
    if (failed == 0) {
        failed = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                (*static_cast<std::function<void()>*>(argument))();
                return nullptr;
            },
            &work);
    }
    pthread_attr_destroy(&attributes);
    if (failed != 0)
        return base::error_message(
            std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
    pthread_join(thread, nullptr);
    return {};
}

int inspect_raid(std::span<const std::string> arguments)
{
    // program, "--inspect-raid", image, report
    if (arguments.size() < 4)
        return 0;
    std::fputs("Offline raid inspection is not available: this build has no raid reader.\n", stderr);
    return 1;
}

}

namespace main {

int main(std::span<const std::string> arguments)
{
    if (start_mode(arguments) == StartMode::inspection)
        return inspect_raid(arguments);
    // The application shell and the setup sequence come next; until then the program only
    // reports its version.
    std::printf("Tollenbrook %s\n", TB_VERSION);
    return 0;
}

}

int tollenbrook_main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    return main::main(arguments);
}
