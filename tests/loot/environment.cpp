// Every process of this test program keeps its application data in a folder of its own.

#include "support/data_folders.h"

namespace {

[[maybe_unused]] testing::Environment* const g_folders
    = testing::AddGlobalTestEnvironment(new test_support::DataFolders);

}
