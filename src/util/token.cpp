/*
 * Produces random hex tokens and SHA-256 digests through libsodium. Every entry point that touches
 * the library calls EnsureSodium first, so any of them can be the first call. TokenFingerprint
 * hashes the token and hex-encodes only the digest's first four bytes.
 */
#include "util/token.h"

#include <sodium.h>

#include <cstdlib>

#include "util/strings.h"

namespace tidelink::util {

namespace {
void EnsureSodium() {
  // A function-local static initialiser runs once even when first calls happen at the same time,
  // so sodium_init is called a single time.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing safe can go on
    return true;
  }();
  (void)ready;
}
}  // namespace

std::string NewToken() {
  EnsureSodium();
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  return HexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string Sha256(std::string_view data) {
  EnsureSodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string TokenFingerprint(std::string_view token) {
  return "sha256:" + HexLower(std::string_view(Sha256(token)).substr(0, 4));
}

}  // namespace tidelink::util
