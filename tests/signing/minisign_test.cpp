#include "base/encoding.h"
#include "signing/minisign.h"

#include <gtest/gtest.h>

namespace {

using signing::SignatureKind;

TEST(Minisign, OwnSignaturesOfBothKindsVerify)
{
    auto key = signing::generate_key_pair().value();
    auto public_key = signing::parse_public_key(signing::public_key_file(key)).value();
    for (auto kind : { SignatureKind::Legacy, SignatureKind::Prehashed }) {
        auto text = signing::sign(key, "message", "version:1.0.0", kind).value();
        auto signature = signing::parse_signature(text).value();
        EXPECT_EQ(signature.kind, kind);
        EXPECT_EQ(signature.trusted_comment, "version:1.0.0");
        EXPECT_TRUE(signing::verify(public_key, signature, "message"));
        EXPECT_EQ(signing::verify(public_key, signature, "messagE").error(), "signature verification failed");
        signature.trusted_comment += "x";
        EXPECT_EQ(signing::verify(public_key, signature, "message").error(),
            "global signature verification failed");
    }
}

TEST(Minisign, SecretKeyFileRoundTrips)
{
    auto key = signing::generate_key_pair().value();
    auto read = signing::parse_secret_key(signing::secret_key_file(key)).value();
    EXPECT_EQ(read.seed, key.seed);
    EXPECT_EQ(read.key_number, key.key_number);
    EXPECT_EQ(base::encode_base64(signing::public_key_file(key)).size(), 152u);
}

TEST(Minisign, SignatureFromAnotherKeyNamesBothKeyNumbers)
{
    auto key = signing::generate_key_pair().value();
    auto other = signing::generate_key_pair().value();
    auto signature
        = signing::parse_signature(signing::sign(other, "m", "c", SignatureKind::Prehashed).value()).value();
    auto failed = signing::verify(signing::public_half(key), signature, "m");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("signature made with key"), std::string::npos);
}

TEST(Minisign, MalformedFilesAreRefused)
{
    auto key = signing::generate_key_pair().value();
    std::string good_key = signing::public_key_file(key);
    std::string good_signature = signing::sign(key, "m", "c", SignatureKind::Legacy).value();
    EXPECT_TRUE(signing::parse_public_key(good_key));
    EXPECT_TRUE(signing::parse_signature(good_signature));
    EXPECT_FALSE(signing::parse_public_key(""));
    EXPECT_FALSE(signing::parse_public_key("comment\n" + good_key.substr(good_key.find('\n') + 1)));
    EXPECT_FALSE(signing::parse_public_key(good_key + "extra\n"));
    EXPECT_FALSE(signing::parse_public_key("untrusted comment: x\nRWQ=\n"));
    EXPECT_FALSE(signing::parse_signature(
        good_signature.substr(0, good_signature.rfind('\n', good_signature.size() - 2))));
    std::string no_trusted = good_signature;
    no_trusted.replace(no_trusted.find("\ntrusted comment: ") + 1, 8, "xxxxxxxx");
    EXPECT_FALSE(signing::parse_signature(no_trusted));
    // An unknown algorithm in the signature line: "Ex" instead of "Ed".
    std::size_t line = good_signature.find('\n') + 1;
    std::string bytes = base::decode_base64(good_signature.substr(line, 100)).value();
    bytes[1] = 'x';
    std::string unknown = good_signature;
    unknown.replace(line, 100, base::encode_base64(bytes));
    EXPECT_FALSE(signing::parse_signature(unknown));
}

}
