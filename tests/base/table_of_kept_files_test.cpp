#include "base/kept_files.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

// A name the pattern stands for: each "<…>" becomes a part without dots, "*" a few characters.
std::string example(std::string_view pattern)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '<') {
            i = pattern.find('>', i);
            out += "a1b2";
        } else if (pattern[i] == '*') {
            out += "-icon";
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

fs::path root_of(const base::kept::File& file, const TempFolder& temp)
{
    switch (file.root) {
    case base::kept::Root::config:
        return temp / "config";
    case base::kept::Root::data:
        return temp / "data/local.tollenbrook.desktop";
    case base::kept::Root::data_home:
        return temp / "data";
    default:
        return {};
    }
}

}

// Every row's temporaries, as an interrupted write leaves them, go at the start; the files
// themselves stay, whatever their names share with their temporaries.
TEST(KeptFiles, TheStartsTidyRemovesEveryRowsTemporariesAndKeepsTheFiles)
{
    TempFolder temp;
    std::vector<fs::path> temporaries, files;
    for (const auto* file : base::kept::all()) {
        auto root = root_of(*file, temp);
        if (root.empty())
            continue;
        if (file->kind != base::kept::Kind::folder)
            files.push_back(root / example(file->path));
        std::string_view list = file->temporaries;
        while (!list.empty()) {
            auto space = list.find(' ');
            temporaries.push_back(root / example(list.substr(0, space)));
            list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
        }
    }
    ASSERT_GT(temporaries.size(), 20u);
    for (const auto& path : files)
        test_support::write_file(path, "kept");
    for (const auto& path : temporaries) {
        // A folder at one of them is left by nothing the program does, and goes all the same.
        if (path.filename() == "settings.next.json")
            fs::create_directories(path / "inside");
        else
            test_support::write_file(path, "left");
    }

    base::kept::Roots roots { temp / "config", temp / "data/local.tollenbrook.desktop", temp / "data" };
    base::kept::tidy_temporaries(roots);
    for (const auto& path : temporaries)
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const auto& path : files)
        EXPECT_EQ(test_support::read_file(path), "kept") << path;
}

TEST(KeptFiles, EveryRowNamesItsFileAndWhereItGoes)
{
    for (const auto* file : base::kept::all()) {
        SCOPED_TRACE(std::string(file->path));
        EXPECT_FALSE(file->name().empty());
        EXPECT_FALSE(file->path.starts_with('/'));
        EXPECT_FALSE(file->reader.empty() && file->writer.empty());
    }
    EXPECT_EQ(base::kept::price_alerts.temporary_extension(), "next");
    EXPECT_EQ(base::kept::trader_alarms.temporary_extension(), "tmp");
}
