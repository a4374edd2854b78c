#pragma once

// A running shell with the program's dispatcher, the updater's state and an Engine, whose update
// check goes to a fake update service on loopback signed with this build tree's key.

#include "base/encoding.h"
#include "base/json.h"
#include "commands/dispatcher.h"
#include "engine/engine.h"
#include "fake_update_server/server.h"
#include "platform/protected_file.h"
#include "shell/fixture.h"
#include "signing/minisign.h"
#include "support/temp_folder.h"
#include "support/update_offer.h"
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace updates_test {

namespace fs = std::filesystem;
using Json = base::json::Value;

inline std::string sign_release(std::string_view bytes, std::string_view version)
{
    static const auto key
        = signing::parse_secret_key(test_support::read_file(TB_TEST_MINISIGN_SECRET_KEY).value()).value();
    auto file = signing::sign(key, bytes, "timestamp:1700000000\tversion:" + std::string(version),
        signing::SignatureKind::Prehashed);
    return base::encode_base64(file.value());
}

struct Updater {
    shell_test::TempHome home;
    test_support::TempFolder temp;
    fake_client_control::Certificates certificates
        = fake_client_control::make_test_ca((temp.path() / "ca.pem").string()).value();
    std::unique_ptr<fake_update_server::Server> server
        = fake_update_server::Server::start(certificates).value();
    test_support::ScopedEnvironment endpoint { "TOLLENBROOK_TEST_UPDATE_ENDPOINT",
        server->origin() + "/latest.json?channel=stable" };
    test_support::ScopedEnvironment ca { "TOLLENBROOK_TEST_UPDATE_CA", (temp.path() / "ca.pem").string() };
    test_support::ScopedEnvironment no_proxy { "no_proxy", "127.0.0.1" };
    test_support::ScopedEnvironment record { "TOLLENBROOK_TEST_INSTALLER_RECORD",
        (temp.path() / "installer.jsonl").string() };
    engine::Shared engine = engine::share(make_engine());
    std::shared_ptr<updates::PendingUpdate> pending = std::make_shared<updates::PendingUpdate>();
    shell_test::RunningApp running {
        [this](shell::Builder& builder) {
            builder.manage(pending);
            builder.invoke_handler(commands::invoke_handler);
        },
        [this](const shell::AppHandle& app) {
            app.manage(engine);
            for (const char* label : { "main", "tactical", "scanner" })
                (void)app.create_window(*app.context().window_config(label));
        },
    };
    std::mutex mutex;
    std::vector<Json> progress;

    Updater()
    {
        auto listened = page("main")->listen("updater-progress", [this](const Json& document) {
            std::lock_guard lock(mutex);
            progress.push_back(document);
        });
        EXPECT_TRUE(listened.has_value());
    }

    static engine::Engine make_engine()
    {
        engine::Engine state;
        state.settings = model::Settings::make_default();
        return state;
    }

    // Offers `version` with `installer`, signed for `signed_version`.
    void offer(const std::string& version, const std::string& installer, std::string signed_version = {})
    {
        if (signed_version.empty())
            signed_version = version;
        Json manifest = { { "version", version }, { "url", server->origin() + "/Tollenbrook.msi" },
            { "signature", sign_release(installer, signed_version) },
            { "integrity", { { "size", installer.size() } } } };
        server->set_file("/latest.json", manifest.dump());
        server->set_file("/Tollenbrook.msi", installer, "\"" + std::to_string(installer.size()) + "\"");
    }

    template <class F> void change_engine(F&& edit)
    {
        auto locked = engine->lock_taking_over();
        edit(*locked);
    }

    std::shared_ptr<shell_headless::Page> page(const std::string& label)
    {
        return running.backend().page(label);
    }
    Result<Json> call(const std::string& label, const std::string& command)
    {
        auto answer = page(label)->invoke_raw(command, Json::object());
        if (!answer)
            return std::unexpected(answer.error());
        return Json::parse(answer->text);
    }
    // Runs an awaitable of the updater on the shell's runtime and waits for its result.
    template <typename T> T run(boost::asio::awaitable<T> work)
    {
        std::promise<T> done;
        auto future = done.get_future();
        boost::asio::co_spawn(running.app().async_runtime().executor(), std::move(work),
            [&done](std::exception_ptr, T value) { done.set_value(std::move(value)); });
        return future.get();
    }

    std::vector<std::string> stages()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> seen;
        for (const auto& document : progress)
            seen.push_back(document["stage"].get<std::string>());
        return seen;
    }

    fs::path roaming() const { return home.root() / "config" / "local.tollenbrook.desktop"; }
    fs::path local() const { return home.root() / "data" / "local.tollenbrook.desktop"; }
    fs::path installer_record() const { return temp.path() / "installer.jsonl"; }
};

}
