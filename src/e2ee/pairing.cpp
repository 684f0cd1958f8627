/*
 * Seals and opens the pairing payload with libsodium's authenticated box. NewBoxKeyPair and
 * PublicKeyOf supply X25519 keys, and EncodePairPayload turns the key id and PSK into compact
 * JSON. SealPairing encrypts that JSON under a fresh random nonce, and OpenPairing reverses it and
 * parses the JSON back. The sealed form is nonce, then tag, then ciphertext, so both sides derive
 * every length from kNonceSize and kTagSize. Buffers that hold the PSK (the plaintext JSON and
 * PairPayload::psk) are wiped once they are no longer needed.
 */
#include "e2ee/pairing.h"

#include <simdjson.h>
#include <sodium.h>

#include <cstring>

#include "e2ee/base64.h"
#include "e2ee/codec.h"
#include "util/json_raw.h"

namespace tidelink::e2ee {

// These asserts tie the key, nonce and tag sizes used across the code to libsodium's constants, so
// a mismatch fails the build instead of overrunning a buffer.
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == Key::kSize);
static_assert(crypto_box_NONCEBYTES == kNonceSize && crypto_box_MACBYTES == kTagSize);

// Each PairPayload clears its own psk when destroyed, including the temporaries made while sealing
// and opening.
PairPayload::~PairPayload() { Wipe(psk); }

BoxKeyPair NewBoxKeyPair() {
  EnsureSodium();
  BoxKeyPair kp;
  crypto_box_keypair(kp.pub.data(), kp.sec.data());
  return kp;
}

PublicKey PublicKeyOf(const Key& sec) {
  EnsureSodium();
  PublicKey pub{};
  crypto_scalarmult_base(pub.data(), sec.data());
  return pub;
}

std::optional<PublicKey> DecodePublicKey(std::string_view text) {
  std::string raw;
  // Any Base64 error, or a decoded length other than 32, yields nullopt; the normal input is a
  // 44-character padded string.
  if (!Base64Decode(text, raw) || raw.size() != 32) return std::nullopt;
  PublicKey pub{};
  std::memcpy(pub.data(), raw.data(), pub.size());
  return pub;
}

std::string EncodePairPayload(const PairPayload& p) {
  std::string out;
  // The fixed text plus the four quotes is 21 bytes, so 24 leaves a little slack; escaped
  // characters only make the string grow past the reservation.
  out.reserve(p.key_id.size() + p.psk.size() + 24);
  out.append("{\"keyId\":");
  util::AppendJsonQuoted(out, p.key_id);
  out.append(",\"psk\":");
  util::AppendJsonQuoted(out, p.psk);
  out.push_back('}');
  return out;
}

util::Result<std::string> SealPairing(std::string_view key_id, std::string_view psk_text,
                                      const PublicKey& device_pub, const Key& enroll_sec) {
  EnsureSodium();
  PairPayload payload{std::string(key_id), std::string(psk_text)};
  std::string json = EncodePairPayload(payload);
  // Layout is [nonce][tag][ciphertext of json.size() bytes]; for 97 bytes of JSON that is 24 + 16
  // + 97 = 137 bytes.
  std::string out(kNonceSize + kTagSize + json.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A new random nonce for every seal; it travels in the clear at the front because the opener
  // needs it.
  randombytes_buf(o, kNonceSize);
  const int rc =
      crypto_box_easy(o + kNonceSize, reinterpret_cast<const unsigned char*>(json.data()),
                      json.size(), o, device_pub.data(), enroll_sec.data());
  // Wiped before the result is checked, so the plaintext copy of the PSK is cleared on both paths.
  Wipe(json);
  if (rc != 0) return util::Error{"e2ee: box failed"};
  return out;
}

util::Result<PairPayload> OpenPairing(std::string_view sealed, const PublicKey& enroll_pub,
                                      const Key& device_sec) {
  // Checked before any pointer arithmetic, since shorter input would make the plaintext length
  // below underflow.
  if (sealed.size() < kNonceSize + kTagSize) return util::Error{"e2ee: sealed payload too short"};
  EnsureSodium();
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string json(sealed.size() - kNonceSize - kTagSize, '\0');
  // Authenticates and decrypts everything after the nonce; a wrong key, a wrong sender or any
  // altered byte fails here.
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(json.data()), s + kNonceSize,
                           sealed.size() - kNonceSize, s, enroll_pub.data(),
                           device_sec.data()) != 0) {
    return util::Error{kErrAuthFailed};
  }
  PairPayload p;
  bool ok = false;
  {
    simdjson::dom::parser parser;
    simdjson::dom::object obj;
    // simdjson's get returns an error code, so false means success; the true argument lets the
    // parser copy json into padded storage when needed.
    if (!parser.parse(json.data(), json.size(), true).get_object().get(obj)) {
      ok = true;
      for (auto field : obj) {
        // Unknown members and nulls are skipped, and a missing member leaves its field empty; a
        // repeated member keeps its last value, and a non-string keyId or psk makes the payload
        // malformed.
        std::string* dst = util::KeyEquals(field.key, "keyId") ? &p.key_id
                           : util::KeyEquals(field.key, "psk") ? &p.psk
                                                               : nullptr;
        if (dst == nullptr || field.value.is_null()) continue;
        std::string_view v;
        if (field.value.get_string().get(v)) {
          ok = false;
          break;
        }
        dst->assign(v);
      }
    }
  }
  // Wiped on success and failure alike; the extracted strings live on only in p.
  Wipe(json);
  if (!ok) return util::Error{"e2ee: malformed pair payload"};
  return p;
}

}  // namespace tidelink::e2ee
