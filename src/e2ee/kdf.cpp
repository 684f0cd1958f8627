/*
 * Implements HKDF-SHA-256 on libsodium's incremental HMAC-SHA-256 and derives a paired device's
 * two direction keys with it. HkdfSha256 extracts a pseudorandom key from the input keying
 * material and salt, then chains HMAC blocks until the output is filled. DeriveKeys calls it twice
 * with the same PSK and salt and different info strings.
 */
#include "e2ee/kdf.h"

#include <sodium.h>

#include <algorithm>

namespace tidelink::e2ee {

namespace {
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
}  // namespace

util::Result<void> HkdfSha256(unsigned char* out, std::size_t out_len, std::string_view ikm,
                              std::string_view salt, std::string_view info) {
  constexpr std::size_t kHashLen = crypto_auth_hmacsha256_BYTES;
  // The block counter is one byte, so 255 blocks of 32 bytes are the most it can number; larger
  // requests fail before anything is written.
  if (out_len > 255 * kHashLen) return util::Error{"hkdf: entropy limit reached"};
  EnsureSodium();
  // Extract: PRK = HMAC(salt, IKM). HMAC pads a short key with zeros, so an empty salt is the
  // same as HashLen zero bytes.
  unsigned char prk[kHashLen];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, Bytes(salt), salt.size());
  crypto_auth_hmacsha256_update(&st, Bytes(ikm), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  unsigned char t[kHashLen];
  std::size_t done = 0;
  for (unsigned char i = 1; done < out_len; ++i) {
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    if (i > 1) crypto_auth_hmacsha256_update(&st, t, sizeof t);
    crypto_auth_hmacsha256_update(&st, Bytes(info), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, t);
    // Example: out_len 40 takes 32 bytes from block 1 and 8 from block 2.
    const std::size_t n = std::min(kHashLen, out_len - done);
    std::copy_n(t, n, out + done);
    done += n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(t, sizeof t);
  sodium_memzero(&st, sizeof st);
  return {};
}

util::Result<DirectionKeys> DeriveKeys(const Key& psk, std::string_view key_id) {
  DirectionKeys keys;
  if (auto r = HkdfSha256(keys.p2b.data(), Key::kSize, psk.view(), key_id, kInfoPhoneToBridge);
      !r) {
    return r.error();
  }
  if (auto r = HkdfSha256(keys.b2p.data(), Key::kSize, psk.view(), key_id, kInfoBridgeToPhone);
      !r) {
    return r.error();
  }
  return keys;
}

}  // namespace tidelink::e2ee
