#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

// Minisign keys and signatures: Ed25519 over the bytes (legacy "Ed") or over their BLAKE2b-512
// hash (prehashed "ED"), plus the global signature that binds the trusted comment.
namespace signing {

using KeyNumber = std::array<unsigned char, 8>;

struct PublicKey {
    KeyNumber key_number {};
    std::array<unsigned char, 32> key {};
};

enum class SignatureKind { Legacy, Prehashed };

struct Signature {
    SignatureKind kind = SignatureKind::Prehashed;
    KeyNumber key_number {};
    std::array<unsigned char, 64> signature {};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature {};
};

// Both take the text of the file (as decoded from its base64 form where it travels that way).
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// Checks key number, the signature over `message` and the global signature. A stop requested while
// a large message is hashed ends the check with "cancelled".
std::expected<void, std::string> verify(
    const PublicKey& key, const Signature& signature, std::string_view message, std::stop_token stop = {});

// The BLAKE2b-512 digest that a prehashed signature signs, taken in parts as the message arrives,
// so that it can be taken while the message is still being made.
class Prehash {
public:
    Prehash();
    ~Prehash();
    Prehash(const Prehash&) = delete;
    Prehash& operator=(const Prehash&) = delete;
    void update(std::string_view part);
    // The digest of every part; empty when the hash could not be taken.
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// verify() for a prehashed signature of a message whose Prehash is `digest`: the same checks and
// failures. A legacy signature signs the message itself and fails here.
std::expected<void, std::string> verify_prehashed(
    const PublicKey& key, const Signature& signature, std::string_view digest);

// True when one tab-separated field of the trusted comment is exactly "version:" + version, the
// binding that keeps a signature made for one release from vouching for another.
bool binds_version(std::string_view trusted_comment, std::string_view version);

// The signing half, for tools and tests that make packages. Only unencrypted secret keys
// ("minisign -G -W" or `generate_key_pair`) are read.
struct SecretKey {
    KeyNumber key_number {};
    std::array<unsigned char, 32> seed {};
    std::array<unsigned char, 32> public_key {};
};

std::expected<SecretKey, std::string> generate_key_pair();
std::expected<SecretKey, std::string> parse_secret_key(std::string_view file_text);
std::string secret_key_file(const SecretKey& key);
std::string public_key_file(const SecretKey& key);
PublicKey public_half(const SecretKey& key);

// A complete signature file whose trusted comment is `trusted_comment` (one line).
std::expected<std::string, std::string> sign(
    const SecretKey& key, std::string_view message, std::string_view trusted_comment, SignatureKind kind);

}
