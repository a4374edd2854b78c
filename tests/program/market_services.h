#pragma once

// The fake price services on this machine, and the environment that points the program at them.

#include "fake_client_control/test_ca.h"
#include "fake_market/server.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace main_test {

// The program's market against the fake price services: the first start fetches and stores the
// mode's table, a restart answers from it and asks again with its entity tag, and the public feed
// stands in while the snapshot service fails.
class MarketServices {
public:
    MarketServices()
    {
        auto certificates = fake_client_control::make_test_ca(m_folder.path() / "market-ca.pem");
        EXPECT_TRUE(certificates) << certificates.error();
        m_ca = certificates->ca_file;
        auto server = fake_market::Server::start(*certificates, 1'100);
        EXPECT_TRUE(server) << server.error();
        m_server = std::move(*server);
    }
    std::vector<std::string> environment() const
    {
        return { "TOLLENBROOK_TEST_MARKET_SERVICES=" + m_server->origin(),
            "TOLLENBROOK_TEST_MARKET_CA=" + m_ca.string(), "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1",
            "TOLLENBROOK_TEST_PRICE_CHECKER=off" };
    }
    fake_market::Server& operator*() { return *m_server; }
    fake_market::Server* operator->() { return m_server.get(); }

private:
    test_support::TempFolder m_folder;
    std::filesystem::path m_ca;
    std::unique_ptr<fake_market::Server> m_server;
};

}
