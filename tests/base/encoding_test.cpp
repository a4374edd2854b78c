#include "base/encoding.h"

#include <gtest/gtest.h>

namespace {

TEST(DecodeBase64, CanonicalFormOnly)
{
    struct Row {
        const char* text;
        const char* decoded; // nullptr: refused
    };
    const Row rows[] = {
        { "", "" },
        { "Zg==", "f" },
        { "Zm8=", "fo" },
        { "Zm9v", "foo" },
        { "Zm9vYg==", "foob" },
        { "Zg", nullptr }, // padding missing
        { "Zg=", nullptr }, // padding short
        { "Zh==", nullptr }, // stray trailing bits
        { "Zm9=", nullptr }, // stray trailing bits
        { "Zg==Zg==", nullptr }, // padding inside
        { "Zm9v\n", nullptr }, // no white space inside the decoder
        { "Zm-v", nullptr }, // URL-safe alphabet is not this one
        { "====", nullptr },
    };
    for (const auto& row : rows) {
        auto decoded = base::decode_base64(row.text);
        if (row.decoded) {
            ASSERT_TRUE(decoded) << row.text << ": " << decoded.error();
            EXPECT_EQ(*decoded, row.decoded) << row.text;
        } else {
            EXPECT_FALSE(decoded) << row.text;
        }
    }
}

TEST(EncodeBase64, RoundTripsEveryLength)
{
    std::string bytes;
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(base::decode_base64(base::encode_base64(bytes)).value(), bytes);
        bytes.push_back(static_cast<char>(i * 37));
    }
}

TEST(DecodeBase64Text, TrimsUnicodeSpaceAndRequiresUtf8)
{
    EXPECT_EQ(base::decode_base64_text(" \t\r\nZm9v\n").value(), "foo");
    EXPECT_EQ(base::decode_base64_text("\u00A0\u3000Zm9v\u2028").value(), "foo");
    EXPECT_FALSE(base::decode_base64_text("Zm 9v"));
    EXPECT_FALSE(base::decode_base64_text("/w==")); // 0xFF is no UTF-8
}

TEST(CheckUtf8, RefusesMalformedSequences)
{
    EXPECT_TRUE(base::check_utf8("plain é 中 😀"));
    for (std::string bad :
        { "\xFF", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8" })
        EXPECT_FALSE(base::check_utf8(bad)) << bad.size();
}

}
