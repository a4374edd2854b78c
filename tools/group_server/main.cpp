// Runs the stand-in group server until its lifetime ends:
//   tb_group_server [--port N] [--lifetime SECONDS] [--approve-joins]
// Prints one line, "<address> <certificate fingerprint>", once it listens.

#include "group_server/server.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    group_server::Options options;
    options.lifetime = std::chrono::seconds(600);
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc)
            options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        else if (argument == "--lifetime" && i + 1 < argc)
            options.lifetime = std::chrono::seconds(std::atoi(argv[++i]));
        else if (argument == "--approve-joins")
            options.approve_joins = true;
        else {
            std::fprintf(
                stderr, "usage: tb_group_server [--port N] [--lifetime SECONDS] [--approve-joins]\n");
            return 2;
        }
    }
    auto server = group_server::Server::start(options);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    std::printf("%s %s\n", (*server)->address().c_str(), (*server)->fingerprint().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(options.lifetime);
    return 0;
}
