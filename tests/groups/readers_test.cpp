// What the group server, the trust store and the session file send in is read through the counting
// reader, whose budget bounds the tree it builds. A plain parse or an unbudgeted typed read there
// would read any such text whole; only the program's own texts may be read that way.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Place {
    std::string file;
    std::string line;
    bool operator<(const Place& other) const
    {
        return std::tie(file, line) < std::tie(other.file, other.line);
    }
};

}

TEST(GroupReaders, OutsideTextIsReadOnlyWithinABudget)
{
    // Each read of the program's own text, with its reason.
    const std::set<Place> own = {
        // A pin the worker has just serialised itself, turned into a value for the create seeds.
        { "groups/worker.cpp", "        auto value = json::parse(text);" },
    };
    const std::regex unbudgeted(R"((json::parse\s*\()|(from_text\s*<[^>]*>\s*\([^,()]*\)))");
    std::set<Place> found;
    for (const char* folder : { "group_transport", "groups" }) {
        for (const auto& entry : fs::directory_iterator(fs::path(TB_SOURCE_DIR) / "src" / folder)) {
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                if (std::regex_search(line, unbudgeted))
                    found.insert({ std::string(folder) + "/" + entry.path().filename().string(), line });
            }
        }
    }
    std::ostringstream unlisted;
    for (const auto& place : found) {
        if (!own.contains(place))
            unlisted << place.file << ": " << place.line << "\n";
    }
    EXPECT_EQ(unlisted.str(), "") << "reads of outside text without a budget";
    for (const auto& place : own)
        EXPECT_TRUE(found.contains(place)) << "listed but gone, take it off the list: " << place.line;
}
