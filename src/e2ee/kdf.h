// Key derivation: HKDF-SHA-256 (RFC 5869, built on libsodium's HMAC-SHA-256) and the two
// direction keys of a paired device.
#pragma once
#include <cstddef>
#include <string_view>

#include "e2ee/key.h"
#include "util/result.h"

namespace tidelink::e2ee {

// HKDF-SHA-256: extract with salt (an empty salt acts as 32 zero bytes, as RFC 5869 says), then
// expand with info into out[0, out_len). out_len may be at most 255 * 32 = 8160 bytes, else the
// error "hkdf: entropy limit reached" and nothing is written. Intermediate keys are wiped.
util::Result<void> HkdfSha256(unsigned char* out, std::size_t out_len, std::string_view ikm,
                              std::string_view salt, std::string_view info);

// The HKDF info strings of the two directions.
inline constexpr std::string_view kInfoPhoneToBridge = "tidelink-e2ee/v1/phone->bridge";
inline constexpr std::string_view kInfoBridgeToPhone = "tidelink-e2ee/v1/bridge->phone";

// The keys of one paired device: p2b seals what the phone sends and opens it on the bridge; b2p
// the other way.
struct DirectionKeys {
  Key p2b;
  Key b2p;
};

// Both direction keys from the raw 32-byte PSK (not its Base64 text) with the key id's bytes as
// salt: p2b = HKDF(psk, key id, kInfoPhoneToBridge, 32), b2p likewise with kInfoBridgeToPhone.
// The same PSK under another key id gives unrelated keys.
util::Result<DirectionKeys> DeriveKeys(const Key& psk, std::string_view key_id);

}  // namespace tidelink::e2ee
