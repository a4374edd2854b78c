// quest_log_fixture: writes a folder of generated game log folders for trying the quest log reader
// by hand and for its benchmark.
//
//   quest_log_fixture OUT FOLDERS BYTES_PER_FOLDER [QUEST_ID...]

#include "quest_log_fixture/fixture.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT FOLDERS BYTES_PER_FOLDER [QUEST_ID...]\n", argv[0]);
        return 2;
    }
    try {
        std::filesystem::path out = argv[1];
        auto folders = std::strtoull(argv[2], nullptr, 10);
        auto bytes = std::strtoull(argv[3], nullptr, 10);
        std::vector<std::string> quests(argv + 4, argv + argc);
        if (quests.empty())
            quests = { quest_log_fixture::hex_id(1), quest_log_fixture::hex_id(2) };
        const char* modes[] = { "Regular", "PVE", "szn" };
        for (unsigned long long i = 0; i < folders; ++i) {
            quest_log_fixture::Session session;
            session.mode_word = modes[i % 3];
            session.profile_id = quest_log_fixture::hex_id(1000 + i % 3);
            session.account_id = "1234567";
            for (std::size_t q = 0; q < quests.size(); ++q)
                session.events.push_back({ quests[q], q % 3 == 0 ? 12 : 10 });
            quest_log_fixture::FolderOptions options;
            options.start = 1715364000 + static_cast<std::int64_t>(i) * 3600;
            options.filler_bytes = bytes;
            quest_log_fixture::write_folder(
                out / quest_log_fixture::folder_name(options.start), { session }, options);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quest_log_fixture: %s\n", error.what());
        return 1;
    }
    return 0;
}
