#pragma once

// The item scanner's managed state as far as it is built: the settings file, the configuration in
// force and the error the card shows when the input hooks could not start.

#include "base/guarded.h"
#include "engine/engine.h"
#include "scanner/config.h"
#include "shell/app.h"

#include <filesystem>
#include <optional>
#include <string>

namespace scanner {

class Scanner {
public:
    // The start-up load: reads and migrates "item-scanner-v1.json" under the Engine lock (taken
    // over when poisoned) and, when the record is enabled, warms up recognition and starts the
    // input hooks; their failure becomes the card's error.
    static Scanner create(const shell::AppHandle& app, const engine::Shared& engine);

    Scanner(std::filesystem::path file, Config config, std::optional<std::string> error);

    const std::filesystem::path& file() const { return m_file; }
    // A copy of the configuration in force (a poisoned lock is taken over).
    Config config() const;
    std::optional<std::string> error() const;

private:
    std::filesystem::path m_file;
    struct Inner {
        Config config;
        std::optional<std::string> error;
    };
    std::shared_ptr<base::Guarded<Inner>> m_inner;
};

// Prepares recognition without starting the scan engine: resolves the engine's folders (a failure
// only shows when a scan needs the engine).
void warm_recognition(const shell::AppHandle& app);

// The configuration a settings save checks its shortcuts against: the scanner's record when the
// scanner is registered and enabled, else nothing. Read before the Engine lock is taken, so the
// scanner's lock is never held inside it.
std::optional<Config> enabled_config(const shell::AppHandle& app);

}
