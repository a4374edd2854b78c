#pragma once

// A test program whose processes keep their application data (the prepared OCR runtime, logs,
// settings) in a folder of their own registers this environment once.

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace test_support {

class DataFolders : public testing::Environment {
public:
    void SetUp() override
    {
        m_folder.emplace();
        ::setenv("XDG_DATA_HOME", (m_folder->path() / "local").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_folder->path() / "roaming").c_str(), 1);
    }

private:
    std::optional<TempFolder> m_folder;
};

}
