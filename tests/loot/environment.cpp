// Every process of this program keeps its application data (the prepared OCR runtime, logs,
// settings) in a folder of its own.

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

class DataFolders : public testing::Environment {
public:
    void SetUp() override
    {
        m_folder.emplace();
        ::setenv("XDG_DATA_HOME", (m_folder->path() / "local").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_folder->path() / "roaming").c_str(), 1);
    }

private:
    std::optional<test_support::TempFolder> m_folder;
};

[[maybe_unused]] testing::Environment* const g_folders = testing::AddGlobalTestEnvironment(new DataFolders);

}
