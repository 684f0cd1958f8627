// 32-byte secret keys (PSKs, direction keys, X25519 secret keys) that wipe themselves, and their
// Base64 text form through libsodium's constant-time codec.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidelink::e2ee {

// Calls sodium_init once per process; aborts when no secure random source is usable. Every
// function of this module calls it itself; callers that use libsodium directly may too.
void EnsureSodium();

// A 32-byte key. Copies are independent; every copy is zeroed (sodium_memzero) when destroyed.
// Compare keys with Equal (constant time), never byte by byte.
class Key {
 public:
  static constexpr std::size_t kSize = 32;

  Key() { bytes_.fill(0); }
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  // Exactly 32 raw bytes, else nothing.
  static std::optional<Key> FromBytes(std::string_view raw);
  // 32 bytes from the system's secure random source.
  static Key Random();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSize; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), kSize}; }

  // Constant-time equality.
  bool Equal(const Key& other) const;

 private:
  std::array<unsigned char, kSize> bytes_;
};

// Decodes standard Base64 with padding (44 characters) that must yield exactly 32 bytes; the
// decoding neither branches nor indexes tables on the secret. Fails with
// "e2ee: bad key encoding" for anything else (wrong alphabet, missing padding, another length).
util::Result<Key> KeyFromBase64(std::string_view text);
inline constexpr const char* kErrBadKeyEncoding = "e2ee: bad key encoding";

// The standard Base64 text of the key with padding (44 characters), in constant time.
std::string KeyToBase64(const Key& key);

// Zeroes a buffer that held secret bytes (JSON with a PSK, a decoded key) before it is freed.
void Wipe(std::string& s);

}  // namespace tidelink::e2ee
