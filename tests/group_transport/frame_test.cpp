#include "group_transport/group_transport.h"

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
        std::vector<Value> frames;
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
        EXPECT_EQ(frames[0]["data"]["a"], 1);
        EXPECT_EQ(frames[1], 7);
        EXPECT_EQ(frames[2]["id"], 3);
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(GroupFrame, ByteByByteNeedsNoMoreThanTheFrame)
{
    const std::string stream = frame(R"(["x"])");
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
    EXPECT_EQ(**taken, Value::array({ "x" }));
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
