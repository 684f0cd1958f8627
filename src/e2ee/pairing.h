// The pairing payload: the key id and PSK a newly paired phone receives, sealed with the NaCl
// authenticated box (X25519 + XSalsa20-Poly1305, libsodium's crypto_box_easy) from the bridge's
// enrollment key to the phone's own X25519 key. Not the anonymous sealed box: the phone knows the
// sender's key from the QR code and checks it when opening.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "e2ee/key.h"
#include "util/result.h"

namespace tidelink::e2ee {

// An X25519 public key: 32 bytes, public, so no wiping.
using PublicKey = std::array<unsigned char, 32>;

// An X25519 key pair, as crypto_box_keypair makes it.
struct BoxKeyPair {
  PublicKey pub{};
  Key sec;
};

// A new key pair from the system's secure random source (the enrollment key of the bridge).
BoxKeyPair NewBoxKeyPair();

// The public key belonging to a secret key (crypto_scalarmult_base).
PublicKey PublicKeyOf(const Key& sec);

// Standard Base64 that decodes to exactly 32 bytes; nothing for anything else. For public keys
// sent by phones and read from files.
std::optional<PublicKey> DecodePublicKey(std::string_view text);

// What the phone learns at pairing: {"keyId": ..., "psk": ...} in this member order.
struct PairPayload {
  std::string key_id;  // "keyId"
  std::string psk;     // "psk": the 32-byte PSK, standard Base64 with padding (44 characters)
  ~PairPayload();      // wipes psk
  PairPayload() = default;
  PairPayload(std::string k, std::string p) : key_id(std::move(k)), psk(std::move(p)) {}
  PairPayload(const PairPayload&) = default;
  PairPayload(PairPayload&&) = default;
  PairPayload& operator=(const PairPayload&) = default;
  PairPayload& operator=(PairPayload&&) = default;
};

// The payload as compact JSON ({"keyId":"…","psk":"…"}: 97 bytes for a 32-character key id and
// a 44-character PSK).
std::string EncodePairPayload(const PairPayload& p);

// Seals {"keyId": key_id, "psk": psk_text} (psk_text goes in as it is) from the enrollment secret
// key to the phone's public key. Returns the 24-byte random nonce followed by crypto_box_easy's
// output (16-byte tag, then ciphertext): 24 + 16 + JSON length bytes (137 for the usual sizes).
// Errors: "e2ee: box failed" when libsodium refuses the key pair (a low-order public key).
// The JSON with the PSK is wiped after sealing.
util::Result<std::string> SealPairing(std::string_view key_id, std::string_view psk_text,
                                      const PublicKey& device_pub, const Key& enroll_sec);

// The phone's side, for tests and test phones: splits off the nonce, opens the rest with the
// device's secret key and the enrollment public key, and decodes the JSON. Errors:
// "e2ee: sealed payload too short", "e2ee: auth failed", "e2ee: malformed pair payload".
util::Result<PairPayload> OpenPairing(std::string_view sealed, const PublicKey& enroll_pub,
                                      const Key& device_sec);

}  // namespace tidelink::e2ee
