#include "client_control/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using client_control::EventStreamParser;

struct Fed {
    std::vector<std::string> events;
    EventStreamParser::Status status = EventStreamParser::Status::Continue;
};

Fed feed(const std::vector<std::string>& pieces)
{
    Fed fed;
    EventStreamParser parser([&](std::string_view data) { fed.events.emplace_back(data); });
    for (const auto& piece : pieces) {
        fed.status = parser.feed(piece);
        if (fed.status == EventStreamParser::Status::Abandon)
            break;
    }
    return fed;
}

struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
};

TEST(EventStream, SplitsEventsAsTheStreamFormatSays)
{
    const Case cases[] = {
        { "two data lines join with a line feed", { "data: {\ndata: }\n\n" }, { "{\n}" } },
        { "no space after the colon keeps the whole rest", { "data:{}\n\n" }, { "{}" } },
        { "only one leading space is dropped", { "data:  {}\n\n" }, { " {}" } },
        { "carriage return and line feed end a line", { "data: {}\r\n\r\n" }, { "{}" } },
        { "a carriage return alone ends no line", { "data: a\rb\n\n" }, { "a\rb" } },
        { "an empty line without data does nothing", { "\n\n: comment\n\n" }, {} },
        { "two empty lines hand the event over once", { "data: x\n\n\n" }, { "x" } },
        { "comments, names, ids and retry hints are ignored",
            { ": keep-alive\nevent: policy\nid: 7\nretry: 100\ndata: x\nDATA: y\n\n" }, { "x" } },
        { "an event split at every byte", { "d", "a", "t", "a", ":", " ", "{", "}", "\r", "\n", "\r", "\n" },
            { "{}" } },
        { "a line split across pieces", { "data: {\"rev", "ision\":1}\n", "\n" }, { "{\"revision\":1}" } },
        { "data without an ending empty line is not handed over", { "data: x\n" }, {} },
        { "an empty first data line adds no line feed", { "data:\ndata: x\n\n" }, { "x" } },
        { "several events in one piece", { "data: a\n\ndata: b\n\n" }, { "a", "b" } },
    };
    for (const auto& c : cases) {
        auto fed = feed(c.pieces);
        EXPECT_EQ(fed.status, EventStreamParser::Status::Continue) << c.name;
        EXPECT_EQ(fed.events, c.events) << c.name;
    }
}

TEST(EventStream, BufferLimitCountsTheWholePieceBeforeAnyLine)
{
    // Complete lines do not save a piece that is too large: nothing of it is handled.
    std::string lines;
    while (lines.size() <= EventStreamParser::kMaxBuffered)
        lines += "data: x\n\n";
    auto fed = feed({ lines });
    EXPECT_EQ(fed.status, EventStreamParser::Status::Abandon);
    EXPECT_TRUE(fed.events.empty());

    // The same bytes in smaller pieces are fine.
    auto half = lines.size() / 2;
    auto split = feed({ lines.substr(0, half), lines.substr(half) });
    EXPECT_EQ(split.status, EventStreamParser::Status::Continue);
    EXPECT_FALSE(split.events.empty());
}

TEST(EventStream, UnsplitBytesAtTheLimitAreKeptOneMoreIsTooMany)
{
    std::string exact(EventStreamParser::kMaxBuffered, 'x');
    EXPECT_EQ(feed({ exact }).status, EventStreamParser::Status::Continue);
    EXPECT_EQ(feed({ exact, "x" }).status, EventStreamParser::Status::Abandon);
}

TEST(EventStream, EventDataLimit)
{
    auto event_of = [](std::size_t bytes) {
        // Lines of 1,000 bytes; the joining line feeds count as data too.
        std::string stream;
        std::size_t data = 0;
        while (data < bytes) {
            auto take = std::min<std::size_t>(999, bytes - data - (data ? 1 : 0));
            stream += "data: " + std::string(take, 'a') + "\n";
            data += take + (data ? 1 : 0);
        }
        return stream + "\n";
    };
    auto at_limit = event_of(EventStreamParser::kMaxEventData);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < at_limit.size(); at += 4096)
        pieces.push_back(at_limit.substr(at, 4096));
    auto fed = feed(pieces);
    ASSERT_EQ(fed.status, EventStreamParser::Status::Continue);
    ASSERT_EQ(fed.events.size(), 1u);
    EXPECT_EQ(fed.events[0].size(), EventStreamParser::kMaxEventData);

    auto over = event_of(EventStreamParser::kMaxEventData + 1);
    pieces.clear();
    for (std::size_t at = 0; at < over.size(); at += 4096)
        pieces.push_back(over.substr(at, 4096));
    auto abandoned = feed(pieces);
    EXPECT_EQ(abandoned.status, EventStreamParser::Status::Abandon);
    EXPECT_TRUE(abandoned.events.empty());
}

}
