// The fake update service as a program, for benchmarks that compare other download tools with the
// updater against the same server:
//
//   fake_update_server --ca <file> [--rate <bytes per second per connection>] <url path>=<file>...
//
// It writes the authority's PEM to the --ca file, prints "port <n>" and serves until its standard
// input closes.

#include "fake_update_server/server.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    std::string ca_file;
    std::uint64_t rate = 0;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--ca" && i + 1 < argc) {
            ca_file = argv[++i];
        } else if (argument == "--rate" && i + 1 < argc) {
            rate = std::stoull(argv[++i]);
        } else if (auto equals = argument.find('='); equals != std::string::npos) {
            files.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
        } else {
            std::cerr << "usage: fake_update_server --ca <file> [--rate <n>] <path>=<file>...\n";
            return 2;
        }
    }
    if (ca_file.empty()) {
        std::cerr << "fake_update_server: --ca is required\n";
        return 2;
    }
    auto certificates = fake_client_control::make_test_ca(ca_file);
    if (!certificates) {
        std::cerr << "fake_update_server: " << certificates.error() << "\n";
        return 1;
    }
    auto server = fake_update_server::Server::start(*certificates);
    if (!server) {
        std::cerr << "fake_update_server: " << server.error() << "\n";
        return 1;
    }
    for (auto const& [path, local] : files) {
        std::ifstream in(local, std::ios::binary);
        if (!in) {
            std::cerr << "fake_update_server: cannot read " << local << "\n";
            return 1;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string etag = "\"" + std::to_string(bytes.size()) + "\"";
        (*server)->set_file(path, std::move(bytes), std::move(etag));
    }
    (*server)->set_rate_limit(rate);
    std::cout << "port " << (*server)->port() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored))
        ;
    (*server)->stop();
    return 0;
}
