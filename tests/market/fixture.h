#pragma once

// A market on a temporary data folder, pointed at the fake price services, with a clock the test
// can move and threads the test joins.

#include "fake_market/server.h"
#include "market/market.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace market_test {

using namespace std::chrono_literals;
using fake_market::Behaviour;
using fake_market::Service;

class MarketTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto certificates = fake_client_control::make_test_ca(m_folder.path() / "test-ca.pem");
        ASSERT_TRUE(certificates) << certificates.error();
        m_certificates = *certificates;
        // A little above the smallest table the market takes keeps the sanitized runs short.
        auto server = fake_market::Server::start(m_certificates, 1'100);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
    }

    void TearDown() override
    {
        join_tasks();
        if (m_server)
            m_server->stop();
    }

    // Generous time limits: sanitized builds on a busy machine are slow to read a whole table.
    market::Options options(std::chrono::milliseconds total_timeout = 30s)
    {
        market::Options options;
        options.app_data_folder = m_folder.path() / "app";
        options.services
            = { m_server->origin(), m_server->origin(), m_server->origin(), m_certificates.ca_file.string() };
        options.client.connect_timeout = 2s;
        options.client.total_timeout = total_timeout;
        options.host.emit = [this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(m_mutex);
            events.push_back(event + " " + payload);
            m_changed.notify_all();
        };
        options.host.check_alerts
            = [this](const std::string& mode, const market::QuoteTable& quotes, std::uint64_t) {
                  std::lock_guard lock(m_mutex);
                  alert_checks.push_back(mode + ":" + std::to_string(quotes.size()));
              };
        options.host.game_mode = [this]() -> std::optional<std::string> { return game_mode; };
        options.host.spawn = [this](std::function<void()> task) {
            std::lock_guard lock(m_mutex);
            if (hold_tasks)
                held.push_back(std::move(task));
            else
                m_threads.emplace_back(std::move(task));
        };
        options.host.now = [this] { return now(); };
        options.host.sleep = [this](std::chrono::seconds duration) {
            std::lock_guard lock(m_mutex);
            sleeps.push_back(duration.count());
        };
        return options;
    }

    market::Market open(std::chrono::milliseconds total_timeout = 30s)
    {
        auto made = market::Market::create(options(total_timeout));
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return std::move(*made);
    }

    std::uint64_t now() const
    {
        auto base = frozen.load();
        return (base != 0 ? base : market::now_secs()) + offset.load();
    }

    // Stops the clock the market sees, for cases that sit on a boundary of whole seconds.
    void freeze_clock() { frozen = market::now_secs(); }

    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return events.size() >= count; });
    }

    // Waits for every started fetch to end.
    void join_tasks()
    {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(m_mutex);
                threads = std::move(m_threads);
            }
            if (threads.empty())
                return;
            for (auto& thread : threads)
                thread.join();
        }
    }

    std::vector<std::string> event_list()
    {
        std::lock_guard lock(m_mutex);
        return events;
    }

    std::filesystem::path cache_folder() const { return m_folder.path() / "app" / "prices-v1"; }
    fake_market::Server& server() { return *m_server; }
    const std::vector<fake_market::Item>& items() { return m_server->items(); }

    std::atomic<std::int64_t> offset { 0 };
    std::atomic<std::uint64_t> frozen { 0 };
    std::optional<std::string> game_mode = "regular";
    bool hold_tasks = false;
    std::vector<std::function<void()>> held;
    std::vector<std::string> events;
    std::vector<std::string> alert_checks;
    std::vector<std::int64_t> sleeps;

private:
    test_support::TempFolder m_folder;
    fake_client_control::Certificates m_certificates;
    std::unique_ptr<fake_market::Server> m_server;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_threads;
};

}
