#include "e2ee/codec.h"

#include <cstring>

#include <simdjson.h>
#include <sodium.h>

#include <charconv>
#include <memory>

#include "e2ee/base64.h"
#include "util/json_raw.h"

namespace tidelink::e2ee {

namespace {

static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(Key::kSize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void AppendAad(std::string& out, std::string_view key_id, Direction dir, std::uint64_t seq) {
  out.append(key_id);
  out.append(dir == kBridgeToPhone ? "|b2p|" : "|p2b|");
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  (void)ec;  // 20 digits always suffice for 64 bits
  out.append(digits, end);
}

// The ciphertext and tag of plaintext under the envelope's associated data.
std::string Encrypt(const Key& key, std::string_view key_id, Direction dir, std::uint64_t seq,
                    std::string_view nonce, std::string_view plaintext) {
  std::string aad;
  aad.reserve(key_id.size() + 26);
  AppendAad(aad, key_id, dir, seq);
  return AeadEncrypt(key, nonce, aad, plaintext);
}

// Frames up to this size are sealed through the per-thread ciphertext buffer without it being
// released afterwards.
constexpr std::size_t kKeptScratch = 1 << 20;

void AppendEnvelopeHead(std::string& out, std::string_view key_id, std::uint64_t seq) {
  out.append("{\"k\":");
  util::AppendJsonQuoted(out, key_id);
  out.append(",\"s\":");
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  (void)ec;
  out.append(digits, end);
}

}  // namespace

std::string AeadEncrypt(const Key& key, std::string_view nonce, std::string_view aad,
                        std::string_view plaintext) {
  EnsureSodium();
  std::string ct(plaintext.size() + kTagSize, '\0');
  unsigned long long ct_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ct.data()), &ct_len,
                                             Bytes(plaintext), plaintext.size(), Bytes(aad),
                                             aad.size(), nullptr, Bytes(nonce), key.data());
  return ct;
}

std::optional<std::string> AeadDecrypt(const Key& key, std::string_view nonce, std::string_view aad,
                                       std::string data) {
  if (data.size() < kTagSize || nonce.size() != kNonceSize) return std::nullopt;
  EnsureSodium();
  // Verified before anything is decrypted; the plaintext replaces the ciphertext in place.
  const std::size_t m_len = data.size() - kTagSize;
  auto* c = reinterpret_cast<unsigned char*>(data.data());
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          c, nullptr, c, m_len, c + m_len, Bytes(aad), aad.size(), Bytes(nonce), key.data()) != 0) {
    return std::nullopt;
  }
  data.resize(m_len);
  return data;
}

std::string Aad(std::string_view key_id, Direction dir, std::uint64_t seq) {
  std::string out;
  AppendAad(out, key_id, dir, seq);
  return out;
}

util::Result<Envelope> SealWithNonce(const Key& key, std::string_view key_id, Direction dir,
                                     std::uint64_t seq, std::string_view nonce,
                                     std::string_view plaintext) {
  if (nonce.size() != kNonceSize) return util::Error{kErrBadNonceLength};
  EnsureSodium();
  Envelope env;
  env.key_id = std::string(key_id);
  env.seq = seq;
  env.nonce = Base64Encode(nonce);
  env.box = Base64Encode(Encrypt(key, key_id, dir, seq, nonce, plaintext));
  return env;
}

namespace {
// A fresh random nonce. Nonces are public, so they are drawn from the system's random source in
// blocks (one call for 42 nonces instead of one system call per frame); each block is used once.
// The process never forks without exec, so no two processes share a block.
void RandomNonce(unsigned char* out) {
  thread_local unsigned char pool[kNonceSize * 42];
  thread_local std::size_t used = sizeof pool;
  if (used == sizeof pool) {
    randombytes_buf(pool, sizeof pool);
    used = 0;
  }
  std::memcpy(out, pool + used, kNonceSize);
  used += kNonceSize;
}
}  // namespace

util::Result<Envelope> Seal(const Key& key, std::string_view key_id, Direction dir,
                            std::uint64_t seq, std::string_view plaintext) {
  EnsureSodium();
  unsigned char nonce[kNonceSize];
  RandomNonce(nonce);
  return SealWithNonce(key, key_id, dir, seq,
                       std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce),
                       plaintext);
}

util::Result<std::string> SealToJson(const Key& key, std::string_view key_id, Direction dir,
                                     std::uint64_t seq, std::string_view plaintext) {
  EnsureSodium();
  unsigned char nonce[kNonceSize];
  RandomNonce(nonce);
  const std::string_view nonce_view(reinterpret_cast<const char*>(nonce), sizeof nonce);
  // The associated data and the ciphertext are needed only until they are encoded, and this runs
  // once per frame and bound connection: both live in buffers kept per thread, so sealing a frame
  // allocates nothing but its result. A buffer grown by a large frame is let go afterwards.
  thread_local std::string aad, ct;
  aad.clear();
  AppendAad(aad, key_id, dir, seq);
  ct.resize(plaintext.size() + kTagSize);
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ct.data()), nullptr,
                                             Bytes(plaintext), plaintext.size(), Bytes(aad),
                                             aad.size(), nullptr, nonce, key.data());
  std::string out;
  out.reserve(key_id.size() + 60 + Base64EncodedLen(kNonceSize) + Base64EncodedLen(ct.size()));
  AppendEnvelopeHead(out, key_id, seq);
  out.append(",\"n\":\"");
  AppendBase64(out, nonce_view);
  out.append("\",\"c\":\"");
  AppendBase64(out, ct);
  out.append("\"}");
  if (ct.capacity() > kKeptScratch) ct = std::string();
  return out;
}

util::Result<std::string> Open(const Key& key, std::string_view key_id, Direction dir,
                               std::uint64_t want_seq, const Envelope& env) {
  if (env.key_id != key_id) return util::Error{kErrKeyIdMismatch};
  if (env.seq != want_seq) return util::Error{kErrSequenceMismatch};
  std::string nonce;
  if (!Base64Decode(env.nonce, nonce) || nonce.size() != kNonceSize) {
    return util::Error{kErrBadNonceLength};
  }
  std::string data;
  if (!Base64Decode(env.box, data)) return util::Error{kErrAuthFailed};
  std::string aad;
  aad.reserve(key_id.size() + 26);
  AppendAad(aad, key_id, dir, want_seq);
  auto plain = AeadDecrypt(key, nonce, aad, std::move(data));
  if (!plain) return util::Error{kErrAuthFailed};
  return std::move(*plain);
}

void AppendEnvelopeJson(std::string& out, const Envelope& env) {
  AppendEnvelopeHead(out, env.key_id, env.seq);
  out.append(",\"n\":");
  util::AppendJsonQuoted(out, env.nonce);
  out.append(",\"c\":");
  util::AppendJsonQuoted(out, env.box);
  out.push_back('}');
}

std::string EncodeEnvelope(const Envelope& env) {
  std::string out;
  out.reserve(env.key_id.size() + env.nonce.size() + env.box.size() + 48);
  AppendEnvelopeJson(out, env);
  return out;
}

namespace {

util::Error Malformed(std::string_view why) {
  return util::Error{"e2ee: malformed envelope: " + std::string(why)};
}

// Frames up to this size are parsed with a parser kept per thread; larger ones (prompts with
// images) with a parser of their own, so no thread keeps a large buffer for good.
constexpr std::size_t kSharedParserLimit = 1 << 20;

util::Result<Envelope> DecodeWith(simdjson::dom::parser& parser, std::string_view frame) {
  simdjson::dom::element doc;
  if (auto err = parser.parse(frame.data(), frame.size(), true).get(doc)) {
    return Malformed(simdjson::error_message(err));
  }
  Envelope env;
  if (doc.is_null()) return env;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return Malformed("not an object");
  for (auto field : obj) {
    const std::string_view name = field.key;
    const simdjson::dom::element v = field.value;
    std::string* text = nullptr;
    if (util::KeyEquals(name, "k")) {
      text = &env.key_id;
    } else if (util::KeyEquals(name, "n")) {
      text = &env.nonce;
    } else if (util::KeyEquals(name, "c")) {
      text = &env.box;
    } else if (util::KeyEquals(name, "s")) {
      if (v.is_null()) continue;
      std::uint64_t s = 0;
      // Integers only: "1.0", "1e2", negative numbers and anything beyond 64 bits are refused.
      if (v.type() == simdjson::dom::element_type::DOUBLE || v.get_uint64().get(s)) {
        return Malformed("\"s\" is not an unsigned integer");
      }
      env.seq = s;
      continue;
    } else {
      continue;
    }
    if (v.is_null()) continue;
    std::string_view str;
    if (v.get_string().get(str)) return Malformed("\"" + std::string(name) + "\" is not a string");
    text->assign(str);
  }
  return env;
}

}  // namespace

std::string CutForLog(std::string_view id) {
  constexpr std::size_t kMax = 16;
  std::string out(id.substr(0, kMax));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (id.size() > kMax) out.append("\u2026");
  return out;
}

util::Result<Envelope> DecodeEnvelope(std::string_view frame) {
  if (frame.size() > kSharedParserLimit) {
    simdjson::dom::parser own;
    return DecodeWith(own, frame);
  }
  thread_local simdjson::dom::parser parser;
  return DecodeWith(parser, frame);
}

}  // namespace tidelink::e2ee
