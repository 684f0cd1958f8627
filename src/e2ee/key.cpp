/*
 * Holds 32-byte keys that zero themselves and converts them to and from Base64 through libsodium's
 * constant-time codec. Random and the Base64 conversions first call EnsureSodium, whose
 * function-local static runs sodium_init once, even under concurrent first calls.
 */
#include "e2ee/key.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace tidelink::e2ee {

void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing safe can go on
    return true;
  }();
  (void)ready;
}

Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::optional<Key> Key::FromBytes(std::string_view raw) {
  if (raw.size() != kSize) return std::nullopt;
  Key k;
  std::memcpy(k.bytes_.data(), raw.data(), kSize);
  return k;
}

Key Key::Random() {
  EnsureSodium();
  Key k;
  randombytes_buf(k.bytes_.data(), kSize);
  return k;
}

bool Key::Equal(const Key& other) const {
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

util::Result<Key> KeyFromBase64(std::string_view text) {
  EnsureSodium();
  // 44 characters hold at most 33 bytes; one spare byte tells a longer input from an exact one.
  unsigned char buf[Key::kSize + 1];
  std::size_t len = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(buf, sizeof buf, text.data(), text.size(), nullptr, &len, &end,
                                   sodium_base64_VARIANT_ORIGINAL);
  // The end pointer must reach the end of the input, so trailing text where the decoder stops is
  // refused, and 33 decoded bytes fail the length check.
  const bool ok = rc == 0 && end == text.data() + text.size() && len == Key::kSize;
  Key k;
  if (ok) std::memcpy(k.data(), buf, Key::kSize);
  // Wiped on both paths, since buf may hold key bytes even when the decode is refused.
  sodium_memzero(buf, sizeof buf);
  if (!ok) return util::Error{kErrBadKeyEncoding};
  return k;
}

std::string KeyToBase64(const Key& key) {
  EnsureSodium();
  char buf[sodium_base64_ENCODED_LEN(Key::kSize, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(buf, sizeof buf, key.data(), Key::kSize, sodium_base64_VARIANT_ORIGINAL);
  std::string out(buf);
  sodium_memzero(buf, sizeof buf);
  return out;
}

void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace tidelink::e2ee
