// The reader of log files against its plain form, over many generated logs: every line mended,
// every entry's whole text gathered and handed to parse_entry, whether or not it can yield a
// record. And the listing of folders against theirs: a status read of every entry.

#include "log_files.h"
#include "quest_logs/entries.h"
#include "quest_logs/listing.h"
#include "support/temp_folder.h"

#include "base/encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace {

using namespace quest_logs;

struct PlainOutcome {
    std::vector<LogEntry> entries;
    ReadOutcome outcome;
};

PlainOutcome plain_read(std::string_view bytes, bool application, std::uint64_t first_sequence)
{
    PlainOutcome plain;
    std::uint64_t sequence = first_sequence;
    bool open = false;
    bool dropped = false;
    std::string text;
    auto finish = [&] {
        if (!open)
            return;
        open = false;
        parse_entry(
            application, std::string_view(text).substr(0, kStampLength), text, sequence, plain.entries);
        text.clear();
    };
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto feed = bytes.find('\n', at);
        auto end = feed == std::string_view::npos ? bytes.size() : feed + 1;
        auto raw = bytes.substr(at, end - at);
        at = end;
        if (raw.size() > kMaxLineBytes) {
            plain.outcome = { false, dropped };
            return plain;
        }
        auto mended = base::to_valid_utf8(raw);
        std::string_view view = mended;
        while (view.starts_with("\xEF\xBB\xBF"))
            view.remove_prefix(3);
        if (starts_with_stamp(view)) {
            finish();
            ++sequence;
            if (view.size() > kMaxEntryBytes) {
                dropped = true;
                continue;
            }
            open = true;
            text.assign(view);
            continue;
        }
        if (!open)
            continue;
        if (text.size() + view.size() > kMaxEntryBytes) {
            open = false;
            text.clear();
            dropped = true;
            continue;
        }
        text.append(view);
    }
    finish();
    plain.outcome = { true, dropped };
    return plain;
}

class LogGenerator {
public:
    explicit LogGenerator(unsigned seed)
        : m_random(seed)
    {
    }

    std::string log(bool application)
    {
        std::string text = pick(8) == 0 ? "\xEF\xBB\xBF" : "";
        const int lines = pick(40);
        for (int i = 0; i < lines; ++i)
            text += line(application);
        if (pick(3) == 0 && !text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    // A few logs with an entry or a line near its limit.
    std::string large(bool application, bool with_marker)
    {
        // The entry near its cap is one that can yield a record, or one only measured.
        std::string marker = application ? "Session mode: PVE" : std::string(kMarker);
        std::string text = stamp() + "|" + (with_marker ? marker : "plain") + "\n";
        // Over several lines, so that only their sum can pass the cap.
        const std::size_t target = kMaxEntryBytes - text.size() - 2 + static_cast<std::size_t>(pick(3));
        const char fill = pick(2) ? 'x' : '{';
        text += std::string(target / 2, fill) + "\n" + std::string(target - target / 2 - 1, fill) + "\n";
        if (pick(2))
            text += std::string(kMaxLineBytes + static_cast<std::size_t>(pick(2)) - 1, 'y') + "\n";
        return text + line(application);
    }

private:
    static constexpr std::string_view kMarker = "Got notification | ChatMessageReceived";

    int pick(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }

    std::string stamp()
    {
        char text[32];
        std::snprintf(text, sizeof text, "2024-05-1%d 18:00:0%d.00%d", pick(3), pick(10), pick(3));
        return text;
    }

    std::string hex()
    {
        static constexpr char digits[] = "0123456789abcdefABCDEF";
        std::string id;
        for (int i = 0; i < 24 - (pick(10) == 0); ++i)
            id += digits[pick(22)];
        return id;
    }

    std::string noise()
    {
        static const std::array<std::string, 6> pieces { "plain words", "\xFF\xFE bad bytes", "\xEF\xBB\xBF",
            "caf\xC3\xA9", "a|bar", "\r" };
        return pieces[static_cast<std::size_t>(pick(6))];
    }

    std::string line(bool application)
    {
        std::string head = (pick(10) == 0 ? "\xEF\xBB\xBF" : "") + stamp() + "|0.16.1.0|Info|x|";
        switch (pick(application ? 5 : 4)) {
        case 0:
            return noise() + " continued\n";
        case 1:
            return head + noise() + "\n";
        case 2:
            if (application)
                return head + "Session mode: " + (pick(2) ? "PVE" : "szn|x") + noise() + "\n";
            return head + std::string(kMarker) + "\n{\"message\":{\"type\":" + std::to_string(10 + pick(4))
                + ",\"templateId\":\"" + hex() + " more\"}}" + (pick(2) ? "\r\n" : "\n");
        case 3:
            if (application)
                return head + (pick(2) ? "SelectProfile" : "CompleteSelectedProfile") + " ProfileId:" + hex()
                    + " AccountId:" + std::to_string(pick(100000)) + noise() + "\n";
            return head + "Got notification | Other\n{\"message\":{\"type\":12,\"templateId\":\"" + hex()
                + "\"}}\n";
        default:
            return head + "ProfileId:" + hex() + "\n";
        }
    }

    std::mt19937 m_random;
};

void expect_as_plain(const std::filesystem::path& path, const std::string& bytes, bool application)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::vector<LogEntry> entries(3);
    auto outcome = quest_logs_test::read_file(path, application, entries, 3);
    auto plain = plain_read(bytes, application, 3);
    entries.erase(entries.begin(), entries.begin() + 3);
    ASSERT_EQ(outcome.complete, plain.outcome.complete);
    ASSERT_EQ(outcome.dropped, plain.outcome.dropped);
    ASSERT_EQ(entries, plain.entries);
}

TEST(ReadLogPlain, EachLogReadsAsItsPlainForm)
{
    test_support::TempFolder folder;
    LogGenerator generator(17);
    for (int i = 0; i < 1500; ++i) {
        const bool application = i % 2 == 0;
        auto bytes = generator.log(application);
        ASSERT_NO_FATAL_FAILURE(expect_as_plain(folder.path() / "log", bytes, application)) << i << ":\n"
                                                                                            << bytes;
    }
    for (int i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(
            expect_as_plain(folder.path() / "log", generator.large(i % 2 == 0, i < 2), i % 2 == 0))
            << i;
}

// The plain forms of the listing: each entry's own status, links not followed.
std::vector<std::string> plain_logs(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code error;
        auto status = entry.symlink_status(error);
        auto name = entry.path().filename().string();
        if (!error && !std::filesystem::is_directory(status) && !std::filesystem::is_symlink(status)
            && log_kind(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> plain_subfolders(const std::filesystem::path& root)
{
    std::vector<std::string> names { root.string() };
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        std::error_code error;
        if (std::filesystem::is_directory(entry.symlink_status(error)) && !error)
            names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ListingPlain, FoldersAndLogsAreThoseAStatusOfEachEntryFinds)
{
    namespace fs = std::filesystem;
    std::mt19937 random(23);
    for (int round = 0; round < 20; ++round) {
        test_support::TempFolder folder;
        const auto target_file = folder.path() / "target.log";
        std::ofstream(target_file) << "x";
        fs::create_directory(folder.path() / "target_folder");
        const std::array<std::string, 4> names { "application.log", "notifications_3.log",
            "application_1.log", "other.txt" };
        for (int i = 0; i < 12; ++i) {
            const auto path = folder.path() / (std::to_string(i) + " " + names[random() % names.size()]);
            switch (random() % 5) {
            case 0:
                fs::create_directory(path);
                break;
            case 1:
                fs::create_symlink(target_file, path);
                break;
            case 2:
                fs::create_directory_symlink(folder.path() / "target_folder", path);
                break;
            case 3:
                fs::create_symlink(folder.path() / "missing", path);
                break;
            default:
                std::ofstream(path) << "y";
            }
        }
        std::vector<std::string> listed;
        for (const auto& log : list_logs(folder.path()))
            listed.push_back(log.path.filename().string());
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, plain_logs(folder.path())) << "round " << round;
        std::vector<std::string> searched;
        for (const auto& found : search_folders({ folder.path() }).folders)
            searched.push_back(found.string());
        std::sort(searched.begin(), searched.end());
        EXPECT_EQ(searched, plain_subfolders(folder.path())) << "round " << round;
    }
}

}
