#pragma once

// A fake feedback service on loopback with its own test authority, and the program's shell with
// its dispatcher and the windows "main" and "scanner" in a temporary home, pointed at that service.

#include "commands/dispatcher.h"
#include "fake_feedback/server.h"
#include "scanner_feedback/commands.h"
#include "scanner_feedback/service.h"
#include "scanner_review/access.h"
#include "scanner_review/store.h"
#include "shell/fixture.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace scanner_feedback_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using fake_feedback::Behaviour;
using fake_feedback::Endpoint;

// A fake service and the environment that points the client at it.
struct Service {
    test_support::TempFolder temp;
    fake_client_control::Certificates certificates
        = fake_client_control::make_test_ca((temp.path() / "ca.pem").string()).value();
    std::unique_ptr<fake_feedback::Server> server;
    std::optional<test_support::ScopedEnvironment> address;
    test_support::ScopedEnvironment ca { "TOLLENBROOK_TEST_FEEDBACK_CA", (temp.path() / "ca.pem").string() };
    test_support::ScopedEnvironment no_proxy { "no_proxy", "127.0.0.1" };

    explicit Service(fake_feedback::Options options = {})
        : server(fake_feedback::Server::start(certificates, options).value())
    {
        address.emplace("TOLLENBROOK_TEST_FEEDBACK_SERVICE", server->base());
    }
};

// The shell with the program's dispatcher; every page's events are recorded.
struct Program : Service {
    shell_test::TempHome home;
    shell_test::RunningApp running {
        [](shell::Builder& builder) { builder.invoke_handler(commands::invoke_handler); },
        [](const shell::AppHandle& app) {
            for (const char* label : { "main", "scanner" })
                (void)app.create_window(*app.context().window_config(label));
        },
    };

    explicit Program(fake_feedback::Options options = {})
        : Service(options)
    {
        fs::create_directories(roaming());
        scanner_feedback::install_reviewer_check();
    }
    ~Program()
    {
        running.stop();
        // A new run of the program: access locked, no store open.
        scanner_review::lock_for_tests();
        scanner_review::forget_store_for_tests();
        scanner_feedback::forget_client_key_for_tests();
    }

    // Unlocks reviewer access with a key the service accepts.
    void unlock(const std::string& key = std::string(64, 'e'))
    {
        server->add_reviewer_key(key);
        auto connected = scanner_review::reviewer_connect(*app().get_window("main"), key);
        ASSERT_TRUE(connected.has_value()) << connected.error();
    }

    // The open review store's folder.
    fs::path store_root()
    {
        auto shared = scanner_review::store(app());
        EXPECT_TRUE(shared.has_value()) << (shared ? "" : shared.error());
        return (*shared)->lock().value()->root;
    }

    const shell::AppHandle& app() const { return running.app(); }
    std::shared_ptr<shell_headless::Page> page(const std::string& label)
    {
        return running.backend().page(label);
    }

    Result<Json> call(const std::string& label, const std::string& command, Json args = Json::object())
    {
        return page(label)->invoke(command, std::move(args));
    }

    // Records the payloads of `event` that reach the main window from now on.
    void record(const std::string& event)
    {
        auto listened = page("main")->listen(event, [this, event](const Json& payload) {
            std::lock_guard lock(m_mutex);
            m_events[event].push_back(payload);
        });
        ASSERT_TRUE(listened.has_value()) << listened.error();
    }
    std::vector<Json> events(const std::string& event)
    {
        running.drain();
        std::lock_guard lock(m_mutex);
        return m_events[event];
    }

    fs::path roaming() const { return home.root() / "config" / "local.tollenbrook.desktop"; }
    fs::path key_file() const { return roaming() / "scanner-feedback-client.key"; }

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<Json>> m_events;
};

}
