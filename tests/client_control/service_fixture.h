#pragma once

#include "client_control/transport.h"
#include "fake_client_control/server.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace client_control_test {

using namespace std::chrono_literals;
namespace fake = fake_client_control;

inline std::string const kDocumentPath { client_control::kDocumentPath };
inline std::string const kLivePath { client_control::kLivePath };

// What a channel handed over, for the test to wait on.
class Received {
public:
    void add(std::string_view text)
    {
        {
            std::lock_guard lock(m_mutex);
            m_texts.emplace_back(text);
        }
        m_changed.notify_all();
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_texts.size() >= count; });
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_texts;
};

// A fake service with a fresh test authority, and the options that point the channels at it with
// short waits.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { start_service({}); }

    void start_service(const fake::CertificateNames& names)
    {
        auto certificates = fake::make_test_ca(m_folder.path() / "test-ca.pem", names);
        ASSERT_TRUE(certificates) << certificates.error();
        m_certificates = *certificates;
        auto server = fake::Server::start(m_certificates);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        options.endpoint = { m_server->origin(), m_certificates.ca_file.string() };
        options.timings.poll_interval = 200ms;
        options.timings.poll_timeout = 2s;
        options.timings.live_connect = 2s;
        options.timings.live_silence = 5s;
        options.timings.backoff_unit = 100ms;
    }

    void TearDown() override
    {
        stop_channels();
        if (m_server)
            m_server->stop();
    }

    // Runs a channel on its own thread, delivering into `received`; it treats every text as a
    // document unless `accept` says otherwise.
    void run_poll(std::function<bool(std::string_view)> accept = {})
    {
        m_channels.emplace_back([this, accept](std::stop_token stop) {
            client_control::run_poll(options, deliver(accept), stop);
        });
    }
    void run_live(std::function<bool(std::string_view)> accept = {})
    {
        m_channels.emplace_back([this, accept](std::stop_token stop) {
            client_control::run_live(options, deliver(accept), stop);
        });
    }
    void stop_channels() { m_channels.clear(); }

    fake::Server& server() { return *m_server; }
    const std::filesystem::path& folder() const { return m_folder.path(); }

    client_control::TransportOptions options;
    Received received;

private:
    client_control::Deliver deliver(std::function<bool(std::string_view)> accept)
    {
        return [this, accept](std::string_view text) {
            received.add(text);
            return accept ? accept(text) : true;
        };
    }

    test_support::TempFolder m_folder;
    fake::Certificates m_certificates;
    std::unique_ptr<fake::Server> m_server;
    std::vector<std::jthread> m_channels;
};

inline double seconds_between(fake::Clock::time_point from, fake::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

}
