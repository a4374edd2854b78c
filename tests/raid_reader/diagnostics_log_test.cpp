#include "raid_reader/diagnostics_log.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

using Value = base::json::Value;

TEST(DiagnosticsLog, LinesAreCompactWithSortedKeys)
{
    test_support::TempFolder temp;
    raid_reader::append_log(temp.path(), Value { { "map", "customs" }, { "at", 5 }, { "file", nullptr } });
    raid_reader::append_log(temp.path(), Value { { "error", "bad \xff byte" } });
    EXPECT_EQ(test_support::read_file(temp / "diagnostics" / "raid-reader.jsonl"),
        "{\"at\":5,\"file\":null,\"map\":\"customs\"}\n{\"error\":\"bad \xEF\xBF\xBD byte\"}\n");
}

TEST(DiagnosticsLog, TheFileMovesAsideOnlyAboveOneMebibyte)
{
    test_support::TempFolder temp;
    auto current = temp / "diagnostics" / "raid-reader.jsonl";
    auto previous = temp / "diagnostics" / "raid-reader.previous.jsonl";
    std::filesystem::create_directories(temp / "diagnostics");
    test_support::write_file(previous, "older\n");

    test_support::write_file(current, std::string(raid_reader::kLogLimit, 'x'));
    raid_reader::append_log(temp.path(), Value { { "n", 1 } });
    EXPECT_EQ(std::filesystem::file_size(current), raid_reader::kLogLimit + 8) << "exactly 1 MiB is kept";
    EXPECT_EQ(test_support::read_file(previous), "older\n");

    raid_reader::append_log(temp.path(), Value { { "n", 2 } });
    EXPECT_EQ(test_support::read_file(current), "{\"n\":2}\n");
    EXPECT_EQ(std::filesystem::file_size(previous), raid_reader::kLogLimit + 8) << "replacing the older file";
}

TEST(DiagnosticsLog, FailuresAreSilent)
{
    test_support::TempFolder temp;
    test_support::write_file(temp / "diagnostics", "a file in the way");
    raid_reader::append_log(temp.path(), Value { { "n", 1 } });
    raid_reader::append_log(std::unexpected(std::string("no log folder")), Value { { "n", 1 } });
    EXPECT_EQ(test_support::read_file(temp / "diagnostics"), "a file in the way");
}

}
