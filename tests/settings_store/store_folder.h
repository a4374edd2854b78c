#pragma once

// A settings folder on the real disk: XDG_CONFIG_HOME points at a fresh temporary folder for the test's
// lifetime, and the store's log lines are collected instead of printed.

#include "settings_store/steps.h"
#include "support/temp_folder.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class StoreFolder {
public:
    StoreFolder()
        : m_environment("XDG_CONFIG_HOME", m_root.path().string())
    {
        place.log = [this](std::string_view line) { log.emplace_back(line); };
    }

    std::filesystem::path folder() const { return m_root / "local.tollenbrook.desktop"; }
    std::filesystem::path file(std::string_view name) const { return folder() / name; }
    std::optional<std::string> read(std::string_view name) const { return read_file(file(name)); }
    void write(std::string_view name, std::string_view bytes) const { write_file(file(name), bytes); }
    // The folder's entries by name, so a test can see which temporaries stayed behind.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    settings_store::Place place;
    std::vector<std::string> log;

private:
    TempFolder m_root;
    ScopedEnvironment m_environment;
};

}
