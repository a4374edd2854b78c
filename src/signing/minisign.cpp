#include "signing/minisign.h"

#include "base/encoding.h"
#include "base/hex.h"
#include "base/result.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <sodium.h>
#include <span>
#include <vector>

namespace signing {

namespace {

    constexpr std::string_view kUntrusted = "untrusted comment: ";
    constexpr std::string_view kTrusted = "trusted comment: ";

    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };

    using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

    std::vector<std::string_view> split_lines(std::string_view text)
    {
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos)
                break;
            text.remove_prefix(end + 1);
        }
        return lines;
    }

    std::expected<std::string, std::string> decode_line(
        std::string_view line, std::size_t length, std::string_view what)
    {
        auto bytes = base::decode_base64(line);
        if (!bytes)
            return std::unexpected("invalid " + std::string(what) + ": " + bytes.error());
        if (bytes->size() != length)
            return std::unexpected("invalid " + std::string(what) + ": " + std::to_string(bytes->size())
                + " bytes instead of " + std::to_string(length));
        return bytes;
    }

    bool ed25519_verify(const std::array<unsigned char, 32>& public_key,
        std::span<const unsigned char, 64> signature, std::string_view message)
    {
        Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
        std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
        if (!key || !context
            || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
            return false;
        return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size())
            == 1;
    }

    std::expected<std::array<unsigned char, 64>, std::string> ed25519_sign(
        const SecretKey& secret, std::string_view message)
    {
        Key key(
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.seed.data(), secret.seed.size()));
        std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
        std::array<unsigned char, 64> signature {};
        std::size_t length = signature.size();
        if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
            || EVP_DigestSign(context.get(), signature.data(), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size())
                != 1)
            return std::unexpected(std::string("Ed25519 signing failed"));
        return signature;
    }

    constexpr std::size_t kBlake2b512Size = 64;

    // libsodium chooses its BLAKE2b implementation for this CPU once it is initialised.
    bool sodium_ready()
    {
        static const bool ready = sodium_init() >= 0;
        return ready;
    }

    std::string blake2b512(std::string_view message)
    {
        std::string digest(kBlake2b512Size, '\0');
        if (!sodium_ready()
            || crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0)
                != 0)
            return {};
        return digest;
    }

    // The same in parts, so that a stop is seen while an installer of a gigabyte is hashed.
    std::optional<std::string> blake2b512(std::string_view message, std::stop_token stop)
    {
        if (!stop.stop_possible())
            return blake2b512(message);
        constexpr std::size_t kPart = 16 * 1024 * 1024;
        Prehash hash;
        for (std::size_t at = 0; at < message.size(); at += kPart) {
            if (stop.stop_requested())
                return std::nullopt;
            hash.update(message.substr(at, kPart));
        }
        return hash.finish();
    }

    std::string bytes_of(std::span<const unsigned char> bytes)
    {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    std::string key_number_hex(const KeyNumber& number)
    {
        // Minisign prints the key number as a little-endian 64-bit value.
        KeyNumber reversed = number;
        std::reverse(reversed.begin(), reversed.end());
        return base::hex(reversed, base::HexCase::upper);
    }

}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text)
{
    auto lines = split_lines(file_text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("invalid public key: expected a comment line and a key line"));
    for (std::size_t i = 2; i < lines.size(); ++i)
        if (!lines[i].empty())
            return std::unexpected(std::string("invalid public key: unexpected text after the key line"));
    auto bytes = TRY(decode_line(lines[1], 42, "public key"));
    if (bytes.substr(0, 2) != "Ed")
        return std::unexpected(std::string("invalid public key: unsupported algorithm"));
    PublicKey key;
    std::memcpy(key.key_number.data(), bytes.data() + 2, 8);
    std::memcpy(key.key.data(), bytes.data() + 10, 32);
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text)
{
    auto lines = split_lines(file_text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("invalid signature: expected four lines of a minisign signature"));
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty())
            return std::unexpected(
                std::string("invalid signature: unexpected text after the global signature"));
    auto bytes = TRY(decode_line(lines[1], 74, "signature"));
    Signature signature;
    std::string_view algorithm = std::string_view(bytes).substr(0, 2);
    if (algorithm == "Ed")
        signature.kind = SignatureKind::Legacy;
    else if (algorithm == "ED")
        signature.kind = SignatureKind::Prehashed;
    else
        return std::unexpected(std::string("invalid signature: unsupported algorithm"));
    std::memcpy(signature.key_number.data(), bytes.data() + 2, 8);
    std::memcpy(signature.signature.data(), bytes.data() + 10, 64);
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = TRY(decode_line(lines[3], 64, "global signature"));
    std::memcpy(signature.global_signature.data(), global.data(), 64);
    return signature;
}

struct Prehash::Context {
    crypto_generichash_state state {};
    bool ready = sodium_ready() && crypto_generichash_init(&state, nullptr, 0, kBlake2b512Size) == 0;
};

Prehash::Prehash()
    : m_context(std::make_unique<Context>())
{
}

Prehash::~Prehash() = default;

void Prehash::update(std::string_view part)
{
    if (m_context->ready)
        m_context->ready = crypto_generichash_update(&m_context->state,
                               reinterpret_cast<const unsigned char*>(part.data()), part.size())
            == 0;
}

std::string Prehash::finish()
{
    std::string digest(kBlake2b512Size, '\0');
    if (!m_context->ready
        || crypto_generichash_final(
               &m_context->state, reinterpret_cast<unsigned char*>(digest.data()), digest.size())
            != 0)
        return {};
    m_context->ready = false;
    return digest;
}

namespace {

    std::expected<void, std::string> check_key_number(const PublicKey& key, const Signature& signature)
    {
        if (key.key_number != signature.key_number)
            return std::unexpected("signature made with key " + key_number_hex(signature.key_number)
                + " but the public key is " + key_number_hex(key.key_number));
        return {};
    }

    // The signature over the bytes it signs (the message or its prehash), then the global one.
    std::expected<void, std::string> check_signatures(
        const PublicKey& key, const Signature& signature, std::string_view signed_bytes)
    {
        if (!ed25519_verify(key.key, signature.signature, signed_bytes))
            return std::unexpected(std::string("signature verification failed"));
        std::string global_message = bytes_of(signature.signature) + signature.trusted_comment;
        if (!ed25519_verify(key.key, signature.global_signature, global_message))
            return std::unexpected(std::string("global signature verification failed"));
        return {};
    }

}

std::expected<void, std::string> verify(
    const PublicKey& key, const Signature& signature, std::string_view message, std::stop_token stop)
{
    if (stop.stop_requested())
        return std::unexpected(std::string("cancelled"));
    TRY(check_key_number(key, signature));
    if (signature.kind == SignatureKind::Legacy)
        return check_signatures(key, signature, message);
    auto hashed = blake2b512(message, stop);
    if (!hashed)
        return std::unexpected(std::string("cancelled"));
    return check_signatures(key, signature, *hashed);
}

std::expected<void, std::string> verify_prehashed(
    const PublicKey& key, const Signature& signature, std::string_view digest)
{
    TRY(check_key_number(key, signature));
    if (signature.kind != SignatureKind::Prehashed)
        return std::unexpected(std::string("a legacy signature needs the message itself"));
    return check_signatures(key, signature, digest);
}

std::expected<SecretKey, std::string> generate_key_pair()
{
    SecretKey secret;
    if (RAND_bytes(secret.seed.data(), static_cast<int>(secret.seed.size())) != 1
        || RAND_bytes(secret.key_number.data(), static_cast<int>(secret.key_number.size())) != 1)
        return std::unexpected(std::string("no random bytes"));
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.seed.data(), secret.seed.size()));
    std::size_t length = secret.public_key.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), secret.public_key.data(), &length) != 1)
        return std::unexpected(std::string("Ed25519 key generation failed"));
    return secret;
}

std::expected<SecretKey, std::string> parse_secret_key(std::string_view file_text)
{
    // Layout: algorithm "Ed", KDF algorithm, checksum algorithm "B2", KDF salt (32), KDF limits (16),
    // key number (8), secret key (seed 32 + public key 32), checksum (32).
    auto lines = split_lines(file_text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("invalid secret key: expected a comment line and a key line"));
    auto bytes = TRY(decode_line(lines[1], 158, "secret key"));
    if (bytes.substr(0, 2) != "Ed")
        return std::unexpected(std::string("invalid secret key: unsupported algorithm"));
    if (bytes.substr(2, 2) != std::string_view("\0\0", 2))
        return std::unexpected(std::string("invalid secret key: only unencrypted keys are supported"));
    SecretKey secret;
    std::memcpy(secret.key_number.data(), bytes.data() + 54, 8);
    std::memcpy(secret.seed.data(), bytes.data() + 62, 32);
    std::memcpy(secret.public_key.data(), bytes.data() + 94, 32);
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.seed.data(), secret.seed.size()));
    std::array<unsigned char, 32> derived {};
    std::size_t length = derived.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), derived.data(), &length) != 1
        || derived != secret.public_key)
        return std::unexpected(std::string("invalid secret key: public half does not match"));
    return secret;
}

std::string secret_key_file(const SecretKey& key)
{
    std::string bytes = "Ed";
    bytes += std::string("\0\0", 2);
    bytes += "B2";
    bytes += std::string(48, '\0');
    bytes += bytes_of(key.key_number);
    std::string secret = bytes_of(key.seed) + bytes_of(key.public_key);
    bytes += secret;
    // An unencrypted key carries a zero checksum, as "minisign -G -W" writes it.
    bytes += std::string(32, '\0');
    return "untrusted comment: minisign secret key\n" + base::encode_base64(bytes) + "\n";
}

std::string public_key_file(const SecretKey& key)
{
    std::string bytes = "Ed" + bytes_of(key.key_number) + bytes_of(key.public_key);
    return "untrusted comment: minisign public key " + key_number_hex(key.key_number) + "\n"
        + base::encode_base64(bytes) + "\n";
}

PublicKey public_half(const SecretKey& key) { return { key.key_number, key.public_key }; }

std::expected<std::string, std::string> sign(
    const SecretKey& key, std::string_view message, std::string_view trusted_comment, SignatureKind kind)
{
    if (trusted_comment.find('\n') != std::string_view::npos
        || trusted_comment.find('\r') != std::string_view::npos)
        return std::unexpected(std::string("the trusted comment must be one line"));
    std::string prehashed;
    std::string_view signed_bytes = message;
    if (kind == SignatureKind::Prehashed) {
        prehashed = blake2b512(message);
        if (prehashed.empty())
            return std::unexpected(std::string("BLAKE2b-512 is not available"));
        signed_bytes = prehashed;
    }
    auto signature = TRY(ed25519_sign(key, signed_bytes));
    auto global = TRY(ed25519_sign(key, bytes_of(signature) + std::string(trusted_comment)));
    std::string line
        = (kind == SignatureKind::Prehashed ? "ED" : "Ed") + bytes_of(key.key_number) + bytes_of(signature);
    return "untrusted comment: signature from minisign secret key\n" + base::encode_base64(line) + "\n"
        + std::string(kTrusted) + std::string(trusted_comment) + "\n" + base::encode_base64(bytes_of(global))
        + "\n";
}

bool binds_version(std::string_view trusted_comment, std::string_view version)
{
    std::string wanted = "version:" + std::string(version);
    for (;;) {
        std::size_t tab = trusted_comment.find('\t');
        if (trusted_comment.substr(0, tab) == wanted)
            return true;
        if (tab == std::string_view::npos)
            return false;
        trusted_comment.remove_prefix(tab + 1);
    }
}

}
