#include "group_transport/group_transport.h"

#include "support/peak_memory.h"

#include <gtest/gtest.h>

using group_transport::take_frame;
using group_transport::Value;

namespace {

std::string header(std::uint32_t length)
{
    return { static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
        static_cast<char>(length) };
}

std::string frame(const std::string& payload)
{
    return header(static_cast<std::uint32_t>(payload.size())) + payload;
}

}

TEST(GroupFrame, SplitAtEveryByteGivesTheSameFrames)
{
    const std::string stream
        = frame(R"({"type":"state","data":{"a":1}})") + frame("7") + frame(R"({"id":3,"ok":true})");
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        std::string buffer;
        std::vector<group_transport::Frame> frames;
        for (std::string_view piece :
            { std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut) }) {
            buffer.append(piece);
            for (;;) {
                auto taken = take_frame(buffer);
                ASSERT_TRUE(taken.has_value()) << "cut at " << cut;
                if (!*taken)
                    break;
                frames.push_back(std::move(**taken));
            }
        }
        ASSERT_EQ(frames.size(), 3u) << "cut at " << cut;
        EXPECT_TRUE(frames[0].state_push);
        EXPECT_EQ(frames[0].data["a"], 1);
        EXPECT_FALSE(frames[1].state_push || frames[1].id || frames[1].ok) << "7 is neither push nor reply";
        EXPECT_EQ(frames[2].id, 3u);
        EXPECT_TRUE(frames[2].ok);
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(GroupFrame, ByteByByteNeedsNoMoreThanTheFrame)
{
    const std::string stream = frame(R"({"data":["x"]})");
    std::string buffer;
    for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        buffer += stream[i];
        auto taken = take_frame(buffer);
        ASSERT_TRUE(taken.has_value());
        EXPECT_FALSE(taken->has_value()) << "incomplete after " << i + 1 << " bytes";
    }
    buffer += stream.back();
    auto taken = take_frame(buffer);
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    EXPECT_EQ((*taken)->data, Value::array({ "x" }));
}

TEST(GroupFrame, Lengths)
{
    struct Case {
        const char* why;
        std::string bytes;
        bool fails;
        bool complete;
    };
    const std::string big = "\"" + std::string(1'999'998, 'y') + "\"";
    const Case cases[] = {
        { "length 0 is refused at once", header(0), true, false },
        { "length 1 with its byte", header(1) + "5", false, true },
        { "length 1 still waiting", header(1), false, false },
        { "length 2,000,000 is read once complete", header(2'000'000) + big, false, true },
        { "length 2,000,000 waits for its last byte", header(2'000'000) + big.substr(1), false, false },
        { "length 2,000,001 is refused before its body", header(2'000'001), true, false },
        { "the largest length is refused", header(0xFFFFFFFF), true, false },
        { "three bytes are no length yet", header(0).substr(0, 3), false, false },
        { "a body that is no JSON", frame("{"), true, false },
        { "two values in one body", frame("1 2"), true, false },
        { "deeper than the nesting limit", frame(std::string(129, '[') + std::string(129, ']')), true,
            false },
        { "within the nesting limit", frame(std::string(128, '[') + std::string(128, ']')), false, true },
        { "invalid UTF-8 in a string", frame("\"\xff\""), true, false },
    };
    for (const auto& c : cases) {
        std::string buffer = c.bytes;
        auto taken = take_frame(buffer);
        EXPECT_EQ(!taken.has_value(), c.fails) << c.why;
        if (!taken) {
            EXPECT_EQ(taken.error(), "group.unavailable") << c.why;
            continue;
        }
        EXPECT_EQ(taken->has_value(), c.complete) << c.why;
        EXPECT_EQ(buffer.empty(), c.complete) << c.why;
    }
}

TEST(GroupIdentity, CheckTable)
{
    const std::string pin(64, 'a');
    const std::string other(64, 'b');
    struct Case {
        const char* why;
        std::string pin;
        std::optional<std::string> stored;
        std::string presented;
        std::optional<bool> update; // nothing: "group.identityChanged"
    };
    const Case cases[] = {
        { "pin, presented differs", pin, std::nullopt, other, std::nullopt },
        { "pin, stored equals presented but not the pin", pin, other, other, std::nullopt },
        { "pin matches, nothing stored", pin, std::nullopt, pin, true },
        { "pin matches, another digest stored", pin, other, pin, true },
        { "pin matches, same digest stored", pin, pin, pin, false },
        { "no pin, nothing stored: first use", "", std::nullopt, other, true },
        { "no pin, same digest stored", "", other, other, false },
        { "no pin, another digest stored", "", pin, other, std::nullopt },
        { "comparisons are exact: an upper-case pin", std::string(64, 'A'), std::nullopt, pin, std::nullopt },
    };
    for (const auto& c : cases) {
        auto result = group_transport::check_identity(c.pin, c.stored, c.presented);
        if (c.update) {
            ASSERT_TRUE(result.has_value()) << c.why;
            EXPECT_EQ(*result, *c.update) << c.why;
        } else {
            ASSERT_FALSE(result.has_value()) << c.why;
            EXPECT_EQ(result.error(), "group.identityChanged") << c.why;
        }
    }
}

TEST(GroupIdentity, ErrorCodes)
{
    EXPECT_EQ(group_transport::valid_error_code("busy"), "busy");
    EXPECT_EQ(group_transport::valid_error_code(""), "");
    EXPECT_EQ(group_transport::valid_error_code(std::string(39, 'Z')), std::string(39, 'Z'));
    EXPECT_FALSE(group_transport::valid_error_code(std::string(40, 'Z')));
    EXPECT_FALSE(group_transport::valid_error_code("a-b"));
    EXPECT_FALSE(group_transport::valid_error_code("caf\xc3\xa9"));
    EXPECT_FALSE(group_transport::valid_error_code(nullptr));
    EXPECT_FALSE(group_transport::valid_error_code(42));
}

TEST(GroupIdentity, TrustStoreText)
{
    group_transport::TrustStore store { { "b.example:1", "22" }, { "a.example:1", "11" } };
    std::string text = group_transport::serialize_trust_store(store);
    EXPECT_EQ(text, R"({"a.example:1":"11","b.example:1":"22"})");
    EXPECT_EQ(group_transport::parse_trust_store(text), store);
    EXPECT_FALSE(group_transport::parse_trust_store(R"({"a":1})").has_value());
    EXPECT_FALSE(group_transport::parse_trust_store("[]").has_value());
    EXPECT_FALSE(group_transport::parse_trust_store("").has_value());
}

TEST(GroupFrame, ValuesBeyondTheBudgetAreRefused)
{
    struct Case {
        const char* why;
        std::string payload;
        bool read;
    };
    // A budget of 3 elements and members.
    const Case cases[] = {
        { "the member data and two elements fit", R"({"data":[1,2]})", true },
        { "a third element is one too many", R"({"data":[1,2,3]})", false },
        { "members count as elements do", R"({"data":{"a":1,"b":2,"c":3}})", false },
        { "members and elements share one budget", R"({"data":{"a":[1]}})", true },
        { "the error member counts too", R"({"error":[1,2,3]})", false },
        { "an unknown member is passed over whole", R"({"x":[1,2,3,4,5,6]})", true },
        { "a payload that is no object builds nothing", "[{},{},{},{},{},{}]", true },
        { "but is still checked", "[{},{},{},{},{},{}", false },
    };
    for (const auto& c : cases) {
        auto frame = group_transport::read_frame_payload(c.payload, 3);
        EXPECT_EQ(frame.has_value(), c.read) << c.why;
        if (!frame) {
            EXPECT_EQ(frame.error(), "group.unavailable") << c.why;
        }
    }
}

TEST(GroupFrame, MembersAreClassifiedAsTheyWere)
{
    struct Case {
        const char* why;
        std::string payload;
        bool push;
        std::optional<std::uint64_t> id;
        bool ok;
        Value data;
    };
    const Case cases[] = {
        { "a push with its data", R"({"data":{"a":1},"type":"state"})", true, {}, false,
            Value { { "a", 1 } } },
        { "type after data", R"({"type":"state","data":2})", true, {}, false, 2 },
        { "a later key replaces an earlier one", R"({"type":"state","type":"other"})", false, {}, false,
            nullptr },
        { "a reply", R"({"id":7,"ok":true,"data":[1]})", false, 7u, true, Value::array({ 1 }) },
        { "a floating id is no id", R"({"id":7.0,"ok":true})", false, {}, true, nullptr },
        { "a negative id is no id", R"({"id":-7,"ok":true})", false, {}, true, nullptr },
        { "ok as a text is no success", R"({"id":1,"ok":"true"})", false, 1u, false, nullptr },
        { "a nested type is no push", R"({"type":["state"]})", false, {}, false, nullptr },
    };
    for (const auto& c : cases) {
        auto frame = group_transport::read_frame_payload(c.payload);
        ASSERT_TRUE(frame.has_value()) << c.why;
        EXPECT_EQ(frame->state_push, c.push) << c.why;
        EXPECT_EQ(frame->id, c.id) << c.why;
        EXPECT_EQ(frame->ok, c.ok) << c.why;
        EXPECT_EQ(frame->data, c.data) << c.why;
    }
}

namespace {

// A payload of exactly `size` bytes: `head`, then `item` repeated with commas, then `tail`.
std::string filled(
    const std::string& head, const std::string& item, const std::string& tail, std::size_t size)
{
    std::size_t count = (size - head.size() - tail.size() + 1) / (item.size() + 1);
    std::string out;
    out.reserve(size);
    out += head;
    std::string repeated = item + ",";
    for (std::size_t i = 0; i < count; ++i)
        out += repeated;
    out.pop_back();
    out += tail;
    out.append(size - out.size(), ' ');
    return out;
}

// Distinct keys as short as they come, for an object of as many members as the bytes allow.
std::string many_members(const std::string& head, const std::string& tail, std::size_t size)
{
    std::string out;
    out.reserve(size);
    out += head;
    char key[24];
    for (std::size_t i = 0; out.size() + 16 + tail.size() <= size; ++i) {
        int length = std::snprintf(key, sizeof key, "%s\"%zu\":{}", i ? "," : "", i);
        out.append(key, static_cast<std::size_t>(length));
    }
    out += tail;
    out.append(size - out.size(), ' ');
    return out;
}

}

// The largest frame of the tiniest values once built each value's tree at 50 to 100 times its text;
// what is read of it now stays within the budget, and nothing of it is held once it is taken.
TEST(GroupFrame, BombFramesAreReadWithinTheirBudgetAndLeaveNothingBehind)
{
    using support::MiB;
    constexpr std::size_t kFull = group_transport::kMaxFramePayload;
    struct Case {
        const char* why;
        std::string payload;
        bool read;
        std::size_t most; // peak bytes while reading, beyond the frame's own bytes in the buffer
    };
    const Case cases[] = {
        { "a frame that is no object is only checked", filled("[", "{}", "]", kFull), true, MiB },
        { "an unknown member is only checked", filled(R"({"x":[)", "{}", "]}", kFull), true, MiB },
        { "pushed data of empty objects", filled(R"({"type":"state","data":[)", "{}", "]}", kFull), false,
            16 * MiB },
        { "pushed data of many members", many_members(R"({"type":"state","data":{)", "}}", kFull), false,
            16 * MiB },
        { "an error of empty objects", filled(R"({"id":1,"error":[)", "{}", "]}", kFull), false, 16 * MiB },
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.payload.size(), kFull) << c.why;
        std::string buffer = frame(c.payload);
        support::PeakMemory window;
        {
            auto taken = take_frame(buffer);
            EXPECT_EQ(taken.has_value(), c.read) << c.why;
        }
        EXPECT_LE(window.peak(), c.most) << c.why;
        EXPECT_LE(window.held(), 64 * 1024u) << c.why;
    }
}

// The trust store is read at every new session: one of more servers than any machine meets is
// unreadable, and reading it builds no more than the servers allowed.
TEST(GroupIdentity, TrustStoreOfTooManyServersIsUnreadableWithinItsBudget)
{
    using support::MiB;
    auto store_of = [](std::size_t servers) {
        std::string text = "{";
        char entry[48];
        for (std::size_t i = 0; i < servers; ++i) {
            int length = std::snprintf(entry, sizeof entry, "%s\"%zu\":\"\"", i ? "," : "", i);
            text.append(entry, static_cast<std::size_t>(length));
        }
        return text + "}";
    };
    constexpr std::size_t kMost = group_transport::kMaxTrustedServers;
    struct Case {
        const char* why;
        std::size_t servers;
        bool read;
    };
    const Case cases[] = {
        { "as many servers as allowed", kMost, true },
        { "one more", kMost + 1, false },
        { "2,000,000 bytes of servers", 200'000, false },
    };
    for (const auto& c : cases) {
        std::string text = store_of(c.servers);
        support::PeakMemory window;
        {
            auto store = group_transport::parse_trust_store(text);
            EXPECT_EQ(store.has_value(), c.read) << c.why;
            if (store) {
                EXPECT_EQ(store->size(), c.servers) << c.why;
            }
        }
        EXPECT_LE(window.peak(), 2 * MiB) << c.why;
    }
}
