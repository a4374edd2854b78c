#include "log_files.h"
#include "quest_logs/entries.h"
#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

using namespace quest_logs;
using quest_logs_test::notification;
using quest_logs_test::read_file;

constexpr std::string_view kStamp = "2024-05-10 18:00:00.000";
const std::string kQuest = "5936d90786f7742b1420ba5b";

std::vector<LogEntry> parse(bool application, std::string_view text)
{
    std::vector<LogEntry> entries;
    parse_entry(application, kStamp, text, 7, entries);
    return entries;
}

struct ApplicationCase {
    const char* name;
    std::string first_line;
    std::optional<EntryKind> expected;
};

TEST(ParseEntry, ApplicationLines)
{
    std::string line = std::string(kStamp) + "|0.14.6.0|Info|application|";
    const std::vector<ApplicationCase> cases {
        { "mode word in capitals", line + "Session mode: PVE", ModeEntry { "pve" } },
        { "regular", line + "Session mode: Regular", ModeEntry { "regular" } },
        { "pvp is the regular mode", line + "Session mode: pvp", ModeEntry { "regular" } },
        { "the report's own name is no mode word", line + "Session mode: pvp-season",
            ModeEntry { std::nullopt } },
        { "a bar ends the token", line + "Session mode: szn|extra", ModeEntry { "pvp-season" } },
        { "seasonal", line + "Session mode: Seasonal\r", ModeEntry { "pvp-season" } },
        { "marker without a word is no mode line", line + "Session mode: ", std::nullopt },
        { "profile selected", line + "SelectProfile ProfileId:5F8D2C1A9B3E4F6A7C8D9E0F AccountId:1234567",
            ProfileEntry { "5f8d2c1a9b3e4f6a7c8d9e0f", "1234567" } },
        { "completed selection marker",
            line + "CompleteSelectedProfile ProfileId:5f8d2c1a9b3e4f6a7c8d9e0f | AccountId:42",
            ProfileEntry { "5f8d2c1a9b3e4f6a7c8d9e0f", "42" } },
        { "a comma is part of the token",
            line + "SelectedProfile ProfileId:5f8d2c1a9b3e4f6a7c8d9e0f, AccountId:42", ProfileEntry {} },
        { "23-digit profile gives an empty profile",
            line + "SelectProfile ProfileId:5F8D2C1A9B3E4F6A7C8D9E0 AccountId:1234567", ProfileEntry {} },
        { "letters in the account give an empty profile",
            line + "SelectProfile ProfileId:5F8D2C1A9B3E4F6A7C8D9E0F AccountId:12a", ProfileEntry {} },
        { "25-digit account gives an empty profile",
            line + "SelectProfile ProfileId:5F8D2C1A9B3E4F6A7C8D9E0F AccountId:1234567890123456789012345",
            ProfileEntry {} },
        { "no account token, no record", line + "SelectProfile ProfileId:5F8D2C1A9B3E4F6A7C8D9E0F",
            std::nullopt },
        { "ids without a selection marker", line + "ProfileId:5F8D2C1A9B3E4F6A7C8D9E0F AccountId:1",
            std::nullopt },
    };
    for (const auto& row : cases) {
        auto entries = parse(true, row.first_line + "\n{ \"more\": 1 }\n");
        if (!row.expected) {
            EXPECT_TRUE(entries.empty()) << row.name;
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << row.name;
        EXPECT_EQ(entries[0].kind, *row.expected) << row.name;
        EXPECT_EQ(entries[0].stamp, kStamp) << row.name;
        EXPECT_EQ(entries[0].sequence, 7u) << row.name;
    }
}

TEST(ParseEntry, OnlyTheFirstLineCarriesMarkers)
{
    EXPECT_TRUE(parse(true, std::string(kStamp) + "|x\nSession mode: PVE\n").empty());
}

struct NotificationCase {
    const char* name;
    std::string json;
    std::optional<QuestEntry> expected;
};

TEST(ParseEntry, QuestNotifications)
{
    const std::vector<NotificationCase> cases {
        { "completed, id in capitals with a suffix",
            R"({"type":"new_message","message":{"type":12,"templateId":"5936D90786F7742B1420BA5B successMessageText"}})",
            QuestEntry { kQuest, 12 } },
        { "started", R"({"message":{"type":10,"templateId":")" + kQuest + R"( description"}})",
            QuestEntry { kQuest, 10 } },
        { "text after the value is ignored",
            R"({"message":{"type":11,"templateId":")" + kQuest + R"("}} trailing {)",
            QuestEntry { kQuest, 11 } },
        { "type 13 is no quest message", R"({"message":{"type":13,"templateId":")" + kQuest + R"("}})",
            std::nullopt },
        { "type as a string", R"({"message":{"type":"12","templateId":")" + kQuest + R"("}})", std::nullopt },
        { "type as a fraction", R"({"message":{"type":12.0,"templateId":")" + kQuest + R"("}})",
            std::nullopt },
        { "23-digit template", R"({"message":{"type":12,"templateId":"5936d90786f7742b1420ba5"}})",
            std::nullopt },
        { "no message object", R"({"type":12,"templateId":")" + kQuest + R"("})", std::nullopt },
        { "broken JSON", R"({"message":{"type":12,"templateId":)", std::nullopt },
        { "nesting beyond the reader's limit", std::string(200, '[') + std::string(200, ']'), std::nullopt },
        { "other members around the message are passed over",
            R"({"a":[{"b":[1,2]}],"message":{"x":{"type":1},"type":12,"templateId":")" + kQuest
                + R"(","y":[null]},"z":"w"})",
            QuestEntry { kQuest, 12 } },
        { "a key given twice counts as its last value",
            R"({"message":{"type":13,"templateId":")" + kQuest + R"(","type":11}})",
            QuestEntry { kQuest, 11 } },
        { "a later message that is no object replaces the first",
            R"({"message":{"type":12,"templateId":")" + kQuest + R"("},"message":[1]})", std::nullopt },
        { "a template replaced by a number",
            R"({"message":{"templateId":")" + kQuest + R"(","type":12,"templateId":5}})", std::nullopt },
        { "negative type", R"({"message":{"type":-12,"templateId":")" + kQuest + R"("}})", std::nullopt },
    };
    for (const auto& row : cases) {
        auto text = notification(kStamp, row.json);
        auto entries = parse(false, text);
        if (!row.expected) {
            EXPECT_TRUE(entries.empty()) << row.name;
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << row.name;
        EXPECT_EQ(entries[0].kind, EntryKind(*row.expected)) << row.name;
    }
    // The same message without the marker in its first line is not a notification.
    EXPECT_TRUE(parse(false,
        std::string(kStamp) + "|other\n{\"message\":{\"type\":12,\"templateId\":\"" + kQuest + "\"}}\n")
                    .empty());
    // Markers of the other kind of log do not count.
    EXPECT_TRUE(
        parse(true, notification(kStamp, R"({"message":{"type":12,"templateId":")" + kQuest + R"("}})"))
            .empty());
}

// The game writes the entry; one of many tiny values must not build a tree many times its size.
TEST(ParseEntry, ANotificationOfManyTinyValuesIsReadWithinABoundOfMemory)
{
    std::string json = R"({"message":{"type":12,"templateId":")" + kQuest + R"("},"extra":[)";
    while (json.size() + 8 < kMaxEntryBytes - 200)
        json += "{},";
    json += "{}]}";
    auto text = notification(kStamp, json);
    ASSERT_LE(text.size(), kMaxEntryBytes);
    test_support::PeakMemory memory;
    auto entries = parse(false, text);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, EntryKind(QuestEntry { kQuest, 12 }));
    // The entry's text is copied while it is read; a tree of its values would cost tens of times it.
    EXPECT_LE(memory.peak(), 4 * text.size());
}

TEST(TokenAfter, SplitsAtUnicodeSpaceAndBars)
{
    EXPECT_EQ(token_after("a Key: \u00A0\u3000value|x", "Key:"), "value");
    EXPECT_EQ(token_after("Key:||  | v", "Key:"), "v");
    EXPECT_EQ(token_after("Key:   ", "Key:"), std::nullopt);
    EXPECT_EQ(token_after("nothing here", "Key:"), std::nullopt);
    EXPECT_TRUE(is_hex_id("5936D90786f7742b1420ba5b"));
    EXPECT_FALSE(is_hex_id("5936d90786f7742b1420ba5g"));
}

class ReadLog : public ::testing::Test {
protected:
    std::filesystem::path write(std::string_view text)
    {
        auto path = m_folder / "application.log";
        test_support::write_file(path, text);
        return path;
    }
    test_support::TempFolder m_folder;
};

TEST_F(ReadLog, ByteOrderMarkStamplessLinesAndLastLineWithoutFeed)
{
    auto path = write("\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kStamp) + "|Session mode: PVE\r\n"
        + "continuation\r\n"
        + "2024-05-10 18:00:01.000|SelectProfile ProfileId:5f8d2c1a9b3e4f6a7c8d9e0f AccountId:1");
    std::vector<LogEntry> entries;
    auto outcome = read_file(path, true, entries, 40);
    EXPECT_TRUE(outcome.complete);
    EXPECT_FALSE(outcome.dropped);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (LogEntry { std::string(kStamp), ModeEntry { "pve" }, 41 }));
    EXPECT_EQ(entries[1].kind, EntryKind(ProfileEntry { "5f8d2c1a9b3e4f6a7c8d9e0f", "1" }));
    EXPECT_EQ(entries[1].sequence, 42u);
}

TEST_F(ReadLog, LinesBeforeTheFirstStampAreIgnoredAndEveryEntryCountsInTheSequence)
{
    auto path = write("Session mode: PVE\n" + std::string(kStamp) + "|nothing\n"
        + "2024-05-10 18:00:02.000|Session mode: pve\n");
    std::vector<LogEntry> entries;
    EXPECT_TRUE(read_file(path, true, entries).complete);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sequence, 2u);
}

TEST_F(ReadLog, EntryOfExactlyTheLimitIsKeptOneByteMoreIsDropped)
{
    auto head = std::string(kStamp) + "|Session mode: PVE\n";
    auto exact = head + std::string(kMaxEntryBytes - head.size() - 1, 'a') + "\n";
    ASSERT_EQ(exact.size(), kMaxEntryBytes);
    // The continuation lines of an entry count towards its size too.
    std::string split = head + std::string(kMaxEntryBytes / 2, 'b') + "\n"
        + std::string(kMaxEntryBytes - head.size() - kMaxEntryBytes / 2 - 2, 'c') + "\n";
    ASSERT_EQ(split.size(), kMaxEntryBytes);
    auto next = std::string("2024-05-10 18:00:09.000|Session mode: Regular\n");
    for (const auto& [text, kept] : { std::pair(exact, true), std::pair(split, true),
             std::pair(head + std::string(kMaxEntryBytes - head.size(), 'a') + "\n", false),
             std::pair(head + std::string(kMaxEntryBytes / 2, 'b') + "\n"
                     + std::string(kMaxEntryBytes / 2, 'c') + "\n",
                 false) }) {
        auto path = write(text + next);
        std::vector<LogEntry> entries;
        auto outcome = read_file(path, true, entries);
        EXPECT_TRUE(outcome.complete);
        EXPECT_EQ(outcome.dropped, !kept);
        ASSERT_EQ(entries.size(), kept ? 2u : 1u);
        EXPECT_EQ(entries.back().kind, EntryKind(ModeEntry { "regular" }));
    }
}

TEST_F(ReadLog, LineAboveTheLimitEndsTheFileEarly)
{
    auto path = write(std::string(kStamp) + "|Session mode: PVE\n" + std::string(kMaxLineBytes + 1, 'x')
        + "\n2024-05-10 18:00:09.000|Session mode: Regular\n");
    std::vector<LogEntry> entries;
    auto outcome = read_file(path, true, entries);
    EXPECT_FALSE(outcome.complete);
    // The open entry is not finished when the file ends early.
    EXPECT_TRUE(entries.empty());
}

TEST_F(ReadLog, NeverReadsBeyondTheGivenSize)
{
    auto first = std::string(kStamp) + "|Session mode: PVE\n";
    auto path = write(first + "2024-05-10 18:00:09.000|Session mode: Regular\n");
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<LogEntry> entries;
    auto outcome = read_log(fd, first.size(), true, entries, 0);
    ::close(fd);
    EXPECT_TRUE(outcome.complete);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, EntryKind(ModeEntry { "pve" }));
}

TEST_F(ReadLog, StopsWhenTheFolderHoldsTooManyEntries)
{
    auto path = write(std::string(kStamp) + "|Session mode: PVE\n2024-05-10 18:00:01.000|Session mode: PVE\n"
        + "2024-05-10 18:00:02.000|Session mode: PVE\n2024-05-10 18:00:03.000|Session mode: PVE\n");
    std::vector<LogEntry> entries;
    int fd = ::open(path.c_str(), O_RDONLY);
    ReadLimits limits;
    limits.max_entries = 1;
    auto outcome = read_log(fd, std::filesystem::file_size(path), true, entries, 0, limits);
    ::close(fd);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(entries.size(), 2u);
}

TEST_F(ReadLog, InvalidUtf8IsReplacedNotRefused)
{
    auto path = write(std::string(kStamp) + "|\xFF\xFE Session mode: PVE\n");
    std::vector<LogEntry> entries;
    EXPECT_TRUE(read_file(path, true, entries).complete);
    ASSERT_EQ(entries.size(), 1u);
}

}
