#pragma once

// Shared by the steps of this module only.

#include "signing/minisign.h"
#include "update_delta/update_delta.h"

namespace update_delta {

// The offer's public key and signature, read from their texts.
struct SignatureCheck {
    signing::PublicKey key;
    signing::Signature signature;
};

// The first steps of verify_signature: the texts read, with its failures.
Result<SignatureCheck> read_signature(const Offer& offer);

// The rest of verify_signature for a prehashed signature, given the signed bytes' signing::Prehash.
Result<void> verify_prehash(const Offer& offer, const SignatureCheck& check, std::string_view prehash);

}
