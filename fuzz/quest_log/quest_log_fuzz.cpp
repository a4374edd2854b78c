// Any bytes as a game log file: the first byte picks an application or a notifications log, the
// rest is the file, read from an open descriptor as retrieval reads it and once more as one entry.
// Whatever reads comes out numbered in order with well-formed stamps and ids.

#include "quest_logs/entries.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

using fuzz::check;

namespace {

void check_entries(const std::vector<quest_logs::LogEntry>& entries, std::uint64_t first)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        check(entry.stamp.size() == quest_logs::kStampLength);
        check(entry.sequence > first);
        if (i > 0)
            check(entry.sequence > entries[i - 1].sequence);
        if (const auto* quest = std::get_if<quest_logs::QuestEntry>(&entry.kind))
            check(quest_logs::is_hex_id(quest->quest_id));
        if (const auto* profile = std::get_if<quest_logs::ProfileEntry>(&entry.kind))
            check(profile->profile_id.empty() == profile->account_id.empty());
    }
}

// A file in memory, so that every run reads from a descriptor without touching the disk.
int log_file()
{
    static const int fd = ::memfd_create("quest-log", 0);
    check(fd >= 0);
    return fd;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    bool application = (data[0] & 1) != 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    int fd = log_file();
    check(::ftruncate(fd, 0) == 0
        && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    check(::lseek(fd, 0, SEEK_SET) == 0);
    std::vector<quest_logs::LogEntry> entries;
    auto outcome = quest_logs::read_log(fd, text.size(), application, entries, 40);
    (void)outcome;
    check_entries(entries, 40);

    if (text.size() >= quest_logs::kStampLength) {
        std::vector<quest_logs::LogEntry> one;
        quest_logs::parse_entry(application, text.substr(0, quest_logs::kStampLength), text, 7, one);
        check(one.size() <= 1);
        check_entries(one, 6);
    }
    if (auto mode = quest_logs::normalize_mode(text))
        check(*mode == "regular" || *mode == "pve" || *mode == "pvp-season");
    return 0;
}
