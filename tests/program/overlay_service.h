#pragma once

// The fake overlay service for one program test, and the environment that points the program at it.

#include "fake_obs/server.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace main_test {

class OverlayService {
public:
    OverlayService()
    {
        auto certificates = fake_client_control::make_test_ca(m_folder.path() / "obs-ca.pem");
        EXPECT_TRUE(certificates) << certificates.error();
        m_ca = certificates->ca_file;
        auto server = fake_obs::Server::start(*certificates);
        EXPECT_TRUE(server) << server.error();
        m_server = std::move(*server);
    }
    std::vector<std::string> environment() const
    {
        return { "TOLLENBROOK_TEST_OBS_SITE=" + m_server->origin(),
            "TOLLENBROOK_TEST_OBS_CA=" + m_ca.string(), "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1",
            "TOLLENBROOK_TEST_PRICE_CHECKER=off" };
    }
    fake_obs::Server* operator->() { return m_server.get(); }

private:
    test_support::TempFolder m_folder;
    std::filesystem::path m_ca;
    std::unique_ptr<fake_obs::Server> m_server;
};

}
