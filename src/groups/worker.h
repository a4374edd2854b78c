#pragma once

// The group worker thread: the only code that talks to the group server. It announces the
// installation ("presence" every 30 s), joins, creates and leaves rooms, sends the player's state
// ("sync" every 500 ms in a room, with back-off after failures), takes the room states the server
// pushes, checks the connection ("ping") while not in a room, and publishes every change of the
// group state.

#include "engine/engine.h"
#include "group_transport/group_transport.h"
#include "groups/groups.h"
#include "groups/session.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace groups {

struct WorkerInputs {
    RequestReceiver requests;
    // "group-session.bin"; the installation id and the trust store lie beside it.
    std::filesystem::path session_file;
    // The configured server, normalised; empty when there is none.
    std::string server;
    std::optional<Credentials> session;
    std::shared_ptr<Groups> groups;
    engine::Shared engine;
    bool self_test = false;
    // The pinned certificate digest of the configured server. Outside the self-test an empty pin
    // connects to nothing.
    std::string pin;
    // The application's version text, sent with presence and sync.
    std::string version;
    // The application-data folder, for "diagnostics/group-connection.json"; none skips the file.
    std::optional<std::filesystem::path> app_data_folder;
    group_transport::Limits limits;
};

// The thread body. Returns after answering "presence-close", or once every sender is gone.
void worker(WorkerInputs inputs);

// What "sync" sends, built from the Engine (the caller holds its lock).
base::json::Value sync_body(const engine::Engine& engine, std::string_view version);

// The "create" seeds added to a payload: "seedPins" and "seedTarget".
void add_create_seeds(base::json::Value& payload, const model::Settings& settings);

}
