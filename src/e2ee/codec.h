// Envelopes: every frame between a paired phone and the bridge, sealed with XChaCha20-Poly1305
// (24-byte random nonce, 16-byte tag). The key id, the direction and the sequence number are bound
// in as associated data, so a frame cannot be moved to another device, reflected back to its
// sender, replayed, reordered or dropped without the receiver noticing. Stateless: the caller keeps
// the keys and both sequence counters and advances a counter only after a successful Seal or Open.
// All functions may be called from any number of threads at once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "e2ee/key.h"
#include "util/result.h"

namespace tidelink::e2ee {

// Direction of a frame: phone to bridge or bridge to phone. Any value other than kBridgeToPhone
// counts as phone to bridge.
using Direction = std::uint8_t;
inline constexpr Direction kPhoneToBridge = 0;
inline constexpr Direction kBridgeToPhone = 1;

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

// The fixed error texts, compared by callers (util::Error::message).
inline constexpr const char* kErrKeyIdMismatch = "e2ee: keyId mismatch";
inline constexpr const char* kErrSequenceMismatch = "e2ee: sequence mismatch";
inline constexpr const char* kErrBadNonceLength = "e2ee: bad nonce length";
inline constexpr const char* kErrAuthFailed = "e2ee: auth failed";

// One encrypted frame, the JSON object {"k": key id, "s": sequence, "n": nonce, "c": ciphertext}
// (members written in that order).
struct Envelope {
  std::string key_id;     // "k": the paired device's key id (opaque bytes here)
  std::uint64_t seq = 0;  // "s": this frame's number in its direction
  std::string nonce;      // "n": the 24-byte nonce, standard Base64 (32 characters)
  std::string box;        // "c": ciphertext followed by the 16-byte tag, standard Base64

  bool operator==(const Envelope&) const = default;
};

// The bare AEAD (XChaCha20-Poly1305, IETF construction): ciphertext followed by the tag. The
// nonce must be 24 bytes. Seal and Open are built on these.
std::string AeadEncrypt(const Key& key, std::string_view nonce, std::string_view aad,
                        std::string_view plaintext);
// Verifies and decrypts ciphertext-and-tag in place; nothing when it is shorter than the tag or
// does not verify.
std::optional<std::string> AeadDecrypt(const Key& key, std::string_view nonce, std::string_view aad,
                                       std::string data);

// The associated data: key id bytes, "|", "p2b" or "b2p", "|", seq in decimal ("abc|p2b|12").
std::string Aad(std::string_view key_id, Direction dir, std::uint64_t seq);

// Seals plaintext under key with a fresh random nonce. Does not advance any counter.
util::Result<Envelope> Seal(const Key& key, std::string_view key_id, Direction dir,
                            std::uint64_t seq, std::string_view plaintext);

// The deterministic core of Seal with the nonce supplied; "e2ee: bad nonce length" unless the
// nonce is 24 bytes. For known-answer tests; production code calls Seal.
util::Result<Envelope> SealWithNonce(const Key& key, std::string_view key_id, Direction dir,
                                     std::uint64_t seq, std::string_view nonce,
                                     std::string_view plaintext);

// Opens env, expected to come from key_id in direction dir with number want_seq. Checks, in
// order, the first failure returned: "k" equals key_id byte for byte ("e2ee: keyId mismatch");
// "s" equals want_seq ("e2ee: sequence mismatch") — nothing is decoded before these two; "n" is
// standard Base64 of exactly 24 bytes ("e2ee: bad nonce length"); "c" is standard Base64
// ("e2ee: auth failed"); the tag verifies with Aad(key_id, dir, want_seq) ("e2ee: auth failed",
// also for a wrong key, direction or sequence, or "c" shorter than the tag). Returns the
// plaintext.
util::Result<std::string> Open(const Key& key, std::string_view key_id, Direction dir,
                               std::uint64_t want_seq, const Envelope& env);

// The envelope as compact JSON, members in the order k, s, n, c. The key id is escaped as JSON
// strings are (invalid UTF-8 becomes U+FFFD).
std::string EncodeEnvelope(const Envelope& env);
void AppendEnvelopeJson(std::string& out, const Envelope& env);

// Seal followed by EncodeEnvelope in one pass, without building the Envelope: what the writer of
// a bound connection sends for one frame.
util::Result<std::string> SealToJson(const Key& key, std::string_view key_id, Direction dir,
                                     std::uint64_t seq, std::string_view plaintext);

// Decodes one frame as an Envelope the way a lenient JSON record decoder does: exactly one JSON
// value with optional white space; an object (or null, giving an empty Envelope); member names
// match "k", "s", "n", "c" whatever their letter case, a repeated member's last value wins,
// unknown members are ignored; null leaves a field as it is; "k", "n", "c" must be strings and "s"
// an unsigned 64-bit integer literal. Anything else is an error ("e2ee: malformed envelope: ...").
util::Result<Envelope> DecodeEnvelope(std::string_view frame);

// How an untrusted identifier (a key id or pairing id sent by a phone) appears in an audit line:
// its first 16 bytes followed by "…" when it is longer. Control bytes (below 0x20, and 0x7f)
// become "?" so that a hostile id cannot start a forged log line.
std::string CutForLog(std::string_view id);

}  // namespace tidelink::e2ee
