#pragma once

#include "quest_logs/listing.h"
#include "quest_logs/quest_logs.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quest_logs_test {

// A home of its own for each test: application data, Steam and Wine folders all lie below it, and
// nothing of the machine's own game installation can be found.
class QuestLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quest_logs::clear_parse_cache();
        for (auto [name, value] : std::initializer_list<std::pair<const char*, std::optional<std::string>>> {
                 { "HOME", home.path().string() }, { "XDG_CONFIG_HOME", (home / "config").string() },
                 { "XDG_DATA_HOME", (home / "data").string() }, { "WINEPREFIX", std::nullopt },
                 { "ProgramFiles", std::nullopt }, { "ProgramFiles(x86)", std::nullopt } })
            m_environment.push_back(std::make_unique<test_support::ScopedEnvironment>(name, value));
        options.sources.running_game_folder = [] { return std::nullopt; };
    }

    std::filesystem::path app_data() const { return home / "config" / "local.tollenbrook.desktop"; }

    test_support::TempFolder home;
    quest_logs::RetrieveOptions options;

private:
    std::vector<std::unique_ptr<test_support::ScopedEnvironment>> m_environment;
};

}
