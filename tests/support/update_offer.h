#pragma once

// A signing key made for one test and the offers it signs, for the update tests.

#include "base/encoding.h"
#include "signing/minisign.h"
#include "update_delta/update_delta.h"

#include <string>
#include <string_view>

namespace test_support {

class UpdateSigner {
public:
    UpdateSigner()
        : m_key(signing::generate_key_pair().value())
    {
    }

    // The base64 signature text that an update manifest carries for `bytes` of release `version`.
    std::string signature(std::string_view bytes, std::string_view version) const
    {
        auto file = signing::sign(m_key, bytes, "timestamp:1700000000\tversion:" + std::string(version),
            signing::SignatureKind::Prehashed)
                        .value();
        return base::encode_base64(file);
    }

    std::string public_key() const { return base::encode_base64(signing::public_key_file(m_key)); }

    // An offer of `version` (running `current`) whose installer is `installer`.
    update_delta::Offer offer(
        std::string_view installer, std::string current = "0.10.128", std::string version = "0.10.129") const
    {
        update_delta::Offer offer;
        offer.current_version = std::move(current);
        offer.version = std::move(version);
        offer.download_url = "https://127.0.0.1:1/Tollenbrook.msi";
        offer.signature = signature(installer, offer.version);
        offer.public_key = public_key();
        offer.raw_json = base::json::Value::object();
        offer.proxy.mode = http::Proxy::Mode::none;
        return offer;
    }

private:
    signing::SecretKey m_key;
};

// Deterministic bytes that compress poorly, so patches and downloads carry real data.
inline std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

}
