// Stands in for the release installer in the update tests. It appends one line to the file named by
// TOLLENBROOK_TEST_INSTALLER_RECORD:
//
//   {"arguments":[<arguments after the program name>],"folder":<working folder>,"program":<its path>}
//
// and ends with status 0 (2 when the record cannot be written).

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv)
{
    const char* record = std::getenv("TOLLENBROOK_TEST_INSTALLER_RECORD");
    if (record == nullptr || *record == '\0')
        return 2;
    nlohmann::json line = nlohmann::json::object();
    line["program"] = argv[0];
    line["arguments"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i)
        line["arguments"].push_back(argv[i]);
    std::error_code ignored;
    line["folder"] = std::filesystem::current_path(ignored).string();
    std::ofstream out(record, std::ios::app);
    out << line.dump() << '\n';
    out.close();
    return out ? 0 : 2;
}
