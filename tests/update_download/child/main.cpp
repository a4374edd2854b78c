// Runs one update fetch until it ends or the test kills it: update_fetch_child <url> <checkpoint
// folder> <ca file> <size>. Exit code 0 when the fetch succeeded.

#include "update_download/update_download.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    update_download::FetchJob job;
    job.url = argv[1];
    job.checkpoint_folder = argv[2];
    job.offer.ca_file = argv[3];
    job.offer.proxy.mode = http::Proxy::Mode::none;
    job.expected_size = std::stoull(argv[4]);
    job.verify = [](std::string_view) -> Result<void> { return {}; };
    job.progress = [](std::string_view, std::uint64_t, std::uint64_t) {};
    auto result = update_download::fetch_file(job);
    if (!result)
        std::cerr << result.error() << "\n";
    return result ? 0 : 1;
}
