#pragma once

#include "quest_logs/entries.h"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace quest_logs_test {

// Reads a whole file through read_log, as the reading loop does.
inline quest_logs::ReadOutcome read_file(const std::filesystem::path& path, bool application,
    std::vector<quest_logs::LogEntry>& entries, std::uint64_t first_sequence = 0)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    auto size = std::filesystem::file_size(path);
    auto outcome = quest_logs::read_log(fd, size, application, entries, first_sequence);
    ::close(fd);
    return outcome;
}

inline std::string notification(std::string_view stamp, std::string_view json)
{
    return std::string(stamp) + "|0.14.6.0|Debug|notifications|Got notification | ChatMessageReceived\n"
        + std::string(json) + "\n";
}

}
