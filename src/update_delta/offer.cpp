#include "update_delta/update_delta.h"

#include "base/encoding.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "signing/minisign.h"
#include "update_delta/internal.h"

namespace update_delta {

Result<SignatureCheck> read_signature(const Offer& offer)
{
    auto key_text = base::decode_base64_text(offer.public_key);
    if (!key_text)
        return std::unexpected("Invalid update public key: " + key_text.error());
    auto key = signing::parse_public_key(*key_text);
    if (!key)
        return std::unexpected("Invalid update public key: " + key.error());
    auto signature_text = base::decode_base64_text(offer.signature);
    if (!signature_text)
        return std::unexpected("Invalid update signature: " + signature_text.error());
    auto signature = signing::parse_signature(*signature_text);
    if (!signature)
        return std::unexpected("Invalid update signature: " + signature.error());
    return SignatureCheck { *key, std::move(*signature) };
}

namespace {

    Result<void> binds_offered_version(
        const Offer& offer, const SignatureCheck& check, std::expected<void, std::string> verified)
    {
        if (!verified)
            return std::unexpected("Update signature verification failed: " + verified.error());
        // A signature of another release would otherwise vouch for this one (an old, vulnerable
        // installer served as the new version).
        if (!signing::binds_version(check.signature.trusted_comment, offer.version))
            return std::unexpected("Update signature is for another version");
        return {};
    }

}

Result<void> verify_signature(const Offer& offer, std::string_view bytes, std::stop_token stop)
{
    auto check = TRY(read_signature(offer));
    return binds_offered_version(offer, check, signing::verify(check.key, check.signature, bytes, stop));
}

Result<void> verify_prehash(const Offer& offer, const SignatureCheck& check, std::string_view prehash)
{
    return binds_offered_version(
        offer, check, signing::verify_prehashed(check.key, check.signature, prehash));
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

std::optional<std::string> sha256_hex(std::string_view bytes, std::stop_token stop)
{
    constexpr std::size_t kPart = 16 * 1024 * 1024;
    base::Sha256 hash;
    if (!hash.available())
        return std::nullopt;
    for (std::size_t at = 0; at < bytes.size(); at += kPart) {
        if (stop.stop_requested())
            return std::nullopt;
        hash.update(bytes.substr(at, kPart));
    }
    if (stop.stop_requested())
        return std::nullopt;
    auto digest = hash.finish();
    return base::hex(std::span<const std::uint8_t>(digest));
}

std::string to_hex(std::string_view bytes) { return base::hex(bytes); }

bool is_sha256_hex(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}
