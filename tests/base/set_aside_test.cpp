#include "base/set_aside.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <set>

using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}

TEST(SetAside, NamesTheCopyAfterTheFileAndTheTimeInUtc)
{
    EXPECT_EQ(base::aside_name("data/history.json", 1'767'268'800'123),
        fs::path("data/history.json.damaged-20260101T120000.123Z"));
    EXPECT_EQ(base::aside_name("history.json", 5), fs::path("history.json.damaged-19700101T000000.005Z"));
}

TEST(SetAside, MovesTheBytesAsideWithOneLineAndNeverOverAnotherCopy)
{
    TempFolder temp;
    auto path = temp / "alerts.json";
    std::set<fs::path> asides;
    for (int i = 0; i < 3; ++i) {
        std::string bytes = "not json " + std::to_string(i);
        write_file(path, bytes);
        testing::internal::CaptureStderr();
        auto aside = base::set_aside(path, "alerts", "not a list");
        auto log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(aside.has_value()) << aside.error();
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(read_file(*aside), bytes);
        EXPECT_EQ(aside->parent_path(), temp.path());
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("alerts: " + path.string() + " set aside as " + aside->filename().string()
                      + ": not a list"),
            std::string::npos)
            << log;
        asides.insert(*aside);
    }
    EXPECT_EQ(asides.size(), 3U) << "each copy has a name of its own, even within one millisecond";

    testing::internal::CaptureStderr();
    auto gone = base::set_aside(path, "alerts", "missing");
    EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());
    EXPECT_FALSE(gone.has_value());
}

TEST(SetAside, KeepsOnlyTheNewestCopiesOfOneName)
{
    TempFolder temp;
    auto path = temp / "settings.json";
    write_file(temp / "other.json.damaged-19700101T000000.000Z", "another file's copy");
    std::vector<fs::path> asides;
    for (int i = 0; i < 7; ++i) {
        write_file(path, std::to_string(i));
        testing::internal::CaptureStderr();
        auto aside = base::set_aside(path, "settings", "damaged");
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(aside.has_value()) << aside.error();
        asides.push_back(*aside);
    }
    auto names = names_in(temp.path());
    EXPECT_EQ(names.size(), base::kKeptAside + 1);
    EXPECT_TRUE(names.contains("other.json.damaged-19700101T000000.000Z"));
    for (std::size_t i = asides.size() - base::kKeptAside; i < asides.size(); ++i)
        EXPECT_EQ(read_file(asides[i]), std::to_string(i));
}

TEST(SetAside, KeepingPutsWhatWasReadInThePlaceOfTheOriginal)
{
    TempFolder temp;
    auto path = temp / "alerts.json";
    write_file(path, R"([{"good":1},{"bad":"x"}])");
    testing::internal::CaptureStderr();
    auto aside = base::set_aside_keeping(path, R"([{"good":1}])", "tmp", "alerts", "1 entry dropped");
    auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(aside.has_value()) << aside.error();
    EXPECT_EQ(read_file(*aside), R"([{"good":1},{"bad":"x"}])");
    EXPECT_EQ(read_file(path), R"([{"good":1}])");
    EXPECT_FALSE(fs::exists(temp / "alerts.tmp"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    // A folder where the sibling goes is moved aside with what it holds, and the keeping goes
    // through: one stray folder must not stop every later save.
    fs::create_directory(temp / "alerts.tmp");
    write_file(temp / "alerts.tmp" / "x", "kept");
    testing::internal::CaptureStderr();
    auto again = base::set_aside_keeping(path, "[]", "tmp", "alerts", "again");
    log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(read_file(*again), R"([{"good":1}])");
    EXPECT_EQ(read_file(path), "[]");
    bool folder_kept = false;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
        auto name = entry.path().filename().string();
        if (name.starts_with("alerts.tmp.") && fs::is_directory(entry.path()))
            folder_kept = read_file(entry.path() / "x") == "kept";
    }
    EXPECT_TRUE(folder_kept) << log;
    EXPECT_NE(log.find("alerts.tmp"), std::string::npos) << log;
}
