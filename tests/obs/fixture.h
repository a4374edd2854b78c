#pragma once

// An `Obs` on a temporary data folder, pointed at the fake overlay service, with its worker on a
// thread the test joins and a feature switch the test turns.

#include "fake_obs/server.h"
#include "obs/obs.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace obs_test {

using namespace std::chrono_literals;
using fake_obs::Behaviour;
using fake_obs::Route;

class ObsTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto certificates = fake_client_control::make_test_ca(m_folder / "test-ca.pem");
        ASSERT_TRUE(certificates) << certificates.error();
        auto server = fake_obs::Server::start(*certificates);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_service = { m_server->origin(), certificates->ca_file.string() };
    }

    void TearDown() override
    {
        stop_worker();
        if (m_server)
            m_server->stop();
    }

    std::filesystem::path app_data() const { return m_folder / "app"; }
    fake_obs::Server& server() { return *m_server; }
    const obs::Service& service() const { return m_service; }

    // The state as start-up builds it from the data folder; the worker runs when `worker` is set,
    // otherwise the queue's other end waits in `held` with nobody reading it.
    std::shared_ptr<obs::Obs> open(bool worker = true)
    {
        stop_worker();
        auto loaded = obs::load(app_data());
        auto [sender, receiver] = obs::make_queue();
        m_obs = std::make_shared<obs::Obs>();
        m_obs->sender = std::move(sender);
        m_obs->path = loaded.path;
        m_obs->record = std::make_shared<base::Guarded<obs::Stored>>(std::move(loaded.record));
        m_obs->status = std::make_shared<base::Guarded<std::string>>("ready");
        m_obs->service = m_service;
        m_obs->enabled = [this](std::string_view feature) { return feature != "obsOverlay" || feature_on; };
        m_obs->preview_wait = 15s;
        if (worker) {
            obs::WorkerOptions options { m_service, m_obs->enabled, [this] { return worker_now(); } };
            m_worker = std::thread(
                obs::worker_thread, std::move(receiver), m_obs->record, m_obs->status, std::move(options));
        } else {
            held.emplace(std::move(receiver));
        }
        return m_obs;
    }

    // Drops the fixture's handle and joins the worker, which ends once its queue has no sender (the
    // test must have let go of its handles too).
    void stop_worker()
    {
        m_obs.reset();
        held.reset();
        if (m_worker.joinable())
            m_worker.join();
    }

    // The worker's clock: the real one, moved by `clock_offset`, or frozen at `frozen_now`.
    obs::MonotonicClock::time_point worker_now() const
    {
        if (auto frozen = frozen_now.load(); frozen != obs::MonotonicClock::time_point {})
            return frozen;
        return obs::MonotonicClock::now();
    }

    std::string status_text() { return obs::status(*m_obs).status; }

    std::atomic<bool> feature_on { true };
    std::atomic<obs::MonotonicClock::time_point> frozen_now {};
    std::optional<obs::QueueReceiver> held;

private:
    test_support::TempFolder m_folder;
    // The per-user key of protected files.
    test_support::ScopedEnvironment m_data { "XDG_DATA_HOME", (m_folder / "local").string() };
    std::unique_ptr<fake_obs::Server> m_server;
    obs::Service m_service;
    std::shared_ptr<obs::Obs> m_obs;
    std::thread m_worker;
};

}
