#include "base/encoding.h"
#include "signing/minisign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stop_token>
#include <vector>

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

namespace {

// The plain form of the prehash: OpenSSL's BLAKE2b-512 over the whole message at once.
std::string plain_blake2b512(std::string_view message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest, &length, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}

// The prehash, whole (signing) and in parts of any size (verifying as the bytes arrive), is the
// BLAKE2b-512 digest, on lengths about the hash's 128-byte blocks and on generated messages.
TEST(Minisign, PrehashIsBlake2b512OfTheMessageHoweverItIsCut)
{
    auto key = signing::generate_key_pair().value();
    auto public_key = signing::public_half(key);
    std::mt19937_64 random(67);
    std::vector<std::size_t> lengths { 0, 1, 63, 64, 127, 128, 129, 255, 256, 257, 1000, 4096, 65535, 65536,
        65537 };
    for (int i = 0; i < 150; ++i)
        lengths.push_back(random() % (i < 120 ? 2048 : 300'000));
    for (std::size_t length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::string message(length, '\0');
        for (std::size_t at = 0; at < length; at += 8) {
            auto word = random();
            std::memcpy(message.data() + at, &word, std::min<std::size_t>(8, length - at));
        }
        std::string expected = plain_blake2b512(message);
        ASSERT_EQ(expected.size(), 64u);

        signing::Prehash parts;
        // Empty parts, parts inside a block and parts across many blocks.
        for (std::size_t at = 0; at < message.size() || random() % 3 == 0;) {
            std::size_t part = random() % 4 == 0 ? 0 : random() % (random() % 2 ? 300 : 70'000);
            part = std::min(part, message.size() - at);
            parts.update(std::string_view(message).substr(at, part));
            at += part;
        }
        EXPECT_EQ(parts.finish(), expected);

        auto signature
            = signing::parse_signature(signing::sign(key, message, "c", SignatureKind::Prehashed).value())
                  .value();
        EXPECT_TRUE(signing::verify_prehashed(public_key, signature, expected));
        EXPECT_TRUE(signing::verify(public_key, signature, message));
        std::stop_source stop;
        EXPECT_TRUE(signing::verify(public_key, signature, message, stop.get_token()));
    }
}
