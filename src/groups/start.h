#pragma once

// The group session's start, the setup hook's step: the server address, the stored session, the
// first group state, `Groups` and the group worker; and, after the tray, the group notifier.

#include "client_config/client_config.h"
#include "engine/engine.h"
#include "groups/groups.h"
#include "groups/session.h"
#include "shell/app.h"

#include <memory>
#include <optional>
#include <string>

namespace groups {

inline constexpr std::string_view kGroupSmokeVariable = "HARROWMERE_GROUP_SMOKE_URL";

// The address the session uses: the built-in server, normalised, or in the self-test the loopback
// address of HARROWMERE_GROUP_SMOKE_URL; empty when there is none. Builds with the test hooks take
// TOLLENBROOK_TEST_GROUP_SERVER in place of the built-in server.
std::string server_address(bool self_test);

// The stored session, kept only when its url is valid and equals `server` byte for byte. A session
// of the group service's former address is first moved to `server` (and written back) when `server`
// is the production address and the configured certificate is the production one.
std::optional<groups::Credentials> stored_session(const std::filesystem::path& file,
    const std::string& server, const client_config::ClientConfig& config = client_config::load());

// The first group state: a resumed state when a session is kept and the state check accepts it,
// else the offline state of the session (or of the server); with a session it starts
// "reconnecting" and not connected.
groups::Value initial_state(const std::string& server, const std::optional<groups::Credentials>& session,
    std::optional<groups::Value> resumed, const engine::Shared& engine);

// Where the self-test keeps a file of its own (its session, its trust stores, its installation id):
// one folder in the system's temporary folder that only this user can enter, made once per process,
// so that no other user can name or read them and two self-tests never share one; the files and
// the folder go when the process ends.
std::filesystem::path self_test_file(std::string_view name);

// Registers `Groups` and starts the worker thread. `resumed` is the group part of an accepted update
// resume record.
std::shared_ptr<groups::Groups> start(const shell::AppHandle& app, const engine::Shared& engine,
    bool self_test, std::optional<groups::Value> resumed = std::nullopt);

// Starts the notifier thread.
void start_notifier(
    const shell::AppHandle& app, std::shared_ptr<groups::Groups> groups, engine::Shared engine);

// The run-event handler's exit step: "presence-close" to the worker, the answer dropped.
void close_presence(const shell::AppHandle& app);

}
