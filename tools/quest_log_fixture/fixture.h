#pragma once

// Writes log folders the way the game lays them out: one folder per game start, named after its
// start time, holding the application log (with rotated parts) and the notifications log. Lines
// carry the game's stamp, version and level columns; filler lines stand for everything else the
// game logs, and optional faults stand for what a real folder may hold.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quest_log_fixture {

struct QuestEvent {
    std::string quest_id;
    int type = 10; // 10 started, 11 failed, 12 completed
};

struct Session {
    std::string mode_word = "Regular"; // the word after "Session mode: "
    std::string profile_id;
    std::string account_id;
    std::vector<QuestEvent> events;
};

struct FolderOptions {
    // Seconds since 1970 of the game start; every line is one second (and a few ms) later.
    std::int64_t start = 1715364000; // 2024-05-10 18:00:00
    std::uint64_t filler_bytes = 0; // filler written into each application log part
    unsigned rotated_parts = 0; // application_000.log, application_001.log, ...
    bool faults = false; // stamp-less lines, a byte order mark, a broken notification, a bad profile line
    bool oversized_line = false; // a last notifications line above 1 MiB
};

// A stamp text YYYY-MM-DD HH:MM:SS.mmm for seconds since 1970 and milliseconds.
std::string stamp(std::int64_t seconds, int millis = 0);

// The folder name the game gives a start at `seconds`: "log_2024.05.10_18-00-00_0.14.6.0.29862".
std::string folder_name(std::int64_t seconds);

// 24 lower-case hexadecimal digits derived from a number.
std::string hex_id(std::uint64_t seed);

// Writes one game start into `folder` (created): the sessions in order, each with its mode line,
// its profile line and its quest notifications. Answers the files written.
std::vector<std::filesystem::path> write_folder(const std::filesystem::path& folder,
    const std::vector<Session>& sessions, const FolderOptions& options = {});

}
