// Envelopes: associated data, direction and sequence binding, the order of Open's checks, the
// accepted encodings, the JSON form, and key derivation.
#include <gtest/gtest.h>

#include <thread>

#include <mutex>

#include <set>

#include <limits>

#include "e2ee/base64.h"
#include "e2ee/codec.h"
#include "e2ee/kdf.h"
#include "test_hex.h"

namespace tidelink::e2ee {
namespace {

// The 32-character key id used in every envelope's associated data; its letters are lower case,
// which the case-differing key id test relies on.
constexpr std::string_view kKeyId = "0123456789abcdef0123456789abcdef";

// Fills all 32 key bytes with one character, so the result is dereferenced without a check.
Key TestKey(char fill) { return *Key::FromBytes(std::string(32, fill)); }

// Folds Open's result into one string, "ok:" plus the plaintext or the bare error message, so
// success and each failure compare with one EXPECT_EQ.
std::string OpenError(const Key& key, std::string_view key_id, Direction dir, std::uint64_t seq,
                      const Envelope& env) {
  auto r = Open(key, key_id, dir, seq, env);
  return r ? "ok:" + r.value() : r.error().message;
}

TEST(Aad, KeyIdDirectionAndDecimalSequence) {
  // The associated data joins key id, direction tag and sequence in decimal with "|"; a "|" inside
  // the key id is not escaped, so the third case shows the fields cannot be split apart again.
  EXPECT_EQ(Aad("abc", kPhoneToBridge, 12), "abc|p2b|12");
  EXPECT_EQ(Aad("abc", kBridgeToPhone, 0), "abc|b2p|0");
  EXPECT_EQ(Aad("a|b", 7, std::numeric_limits<std::uint64_t>::max()),
            "a|b|p2b|18446744073709551615");  // any value but 1 reads as phone to bridge
  EXPECT_EQ(Aad("", kPhoneToBridge, 100), "|p2b|100");
}

TEST(Envelope, SealThenOpenRoundTripsAtSequenceEdges) {
  const Key key = TestKey('k');
  // Sequence 0, 1 and the largest uint64 check the decimal text and that the top value seals and
  // opens without wrapping.
  for (std::uint64_t seq :
       {std::uint64_t{0}, std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
    for (std::string_view plain : {std::string_view(""), std::string_view("{\"type\":\"list\"}")}) {
      auto env = Seal(key, kKeyId, kBridgeToPhone, seq, plain);
      ASSERT_TRUE(env);
      EXPECT_EQ(env->key_id, kKeyId);
      EXPECT_EQ(env->seq, seq);
      // The nonce text is 32 characters because 24 bytes are exactly eight groups of three and
      // need no padding.
      EXPECT_EQ(env->nonce.size(), 32u);
      EXPECT_EQ(OpenError(key, kKeyId, kBridgeToPhone, seq, *env), "ok:" + std::string(plain));
    }
  }
}

TEST(Envelope, EveryFrameGetsItsOwnNonce) {
  // Nonces come from blocks of random bytes; crossing several blocks, on two threads, none repeats.
  const Key key = TestKey('k');
  // Both threads insert into this set under mu; an insert that returns false means a nonce came
  // twice.
  std::set<std::string> seen;
  std::mutex mu;
  auto seal_many = [&] {
    for (int i = 0; i < 500; ++i) {
      auto env = SealToJson(key, kKeyId, kBridgeToPhone, i, "x");
      ASSERT_TRUE(env);
      auto decoded = DecodeEnvelope(env.value());
      ASSERT_TRUE(decoded);
      std::lock_guard lk(mu);
      EXPECT_TRUE(seen.insert(decoded->nonce).second);
    }
  };
  std::thread other(seal_many);
  seal_many();
  other.join();
  // Two threads of 500 frames each must leave 1000 distinct nonces.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Envelope, SealWithNonceIsDeterministicAndChecksNonceLength) {
  const Key key = TestKey('k');
  // With nonce, key, associated data and plaintext all fixed, two seals must give equal envelopes.
  const std::string nonce(24, 'n');
  auto a = SealWithNonce(key, kKeyId, kPhoneToBridge, 3, nonce, "hello");
  auto b = SealWithNonce(key, kKeyId, kPhoneToBridge, 3, nonce, "hello");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->nonce, Base64Encode(nonce));
  std::string raw;
  ASSERT_TRUE(Base64Decode(a->box, raw));
  // The box is ciphertext plus tag: the five bytes of "hello" plus kTagSize.
  EXPECT_EQ(raw.size(), 5 + kTagSize);
  // The box is the bare AEAD over the envelope's associated data.
  EXPECT_EQ(raw, AeadEncrypt(key, nonce, Aad(kKeyId, kPhoneToBridge, 3), "hello"));
  // Only 24 bytes are accepted; one byte fewer, one more, or none all give kErrBadNonceLength.
  for (std::size_t len : {0, 23, 25}) {
    auto r = SealWithNonce(key, kKeyId, kPhoneToBridge, 3, std::string(len, 'n'), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kErrBadNonceLength);
  }
}

TEST(Envelope, OpenRefusesWhatWasSealedForAnotherContext) {
  const Key key = TestKey('k');
  auto env = Seal(key, kKeyId, kBridgeToPhone, 5, "frame");
  ASSERT_TRUE(env);
  // Reflected back to its sender: same key, key id and sequence, other direction.
  EXPECT_EQ(OpenError(key, kKeyId, kPhoneToBridge, 5, *env), kErrAuthFailed);
  EXPECT_EQ(OpenError(TestKey('x'), kKeyId, kBridgeToPhone, 5, *env), kErrAuthFailed);
  // "s" rewritten to the number the receiver expects: the tag binds the real one.
  Envelope moved = *env;
  moved.seq = 6;
  EXPECT_EQ(OpenError(key, kKeyId, kBridgeToPhone, 6, moved), kErrAuthFailed);
  // "k" rewritten to another device's id.
  Envelope other = *env;
  other.key_id = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(OpenError(key, other.key_id, kBridgeToPhone, 5, other), kErrAuthFailed);
  // A flipped ciphertext bit.
  std::string raw;
  ASSERT_TRUE(Base64Decode(env->box, raw));
  // Flips the low bit of the first ciphertext byte; the tag then fails to verify.
  raw[0] ^= 1;
  Envelope tampered = *env;
  tampered.box = Base64Encode(raw);
  EXPECT_EQ(OpenError(key, kKeyId, kBridgeToPhone, 5, tampered), kErrAuthFailed);
}

TEST(Envelope, OpenChecksAddressingBeforeDecodingAnything) {
  const Key key = TestKey('k');
  auto good = Seal(key, kKeyId, kPhoneToBridge, 4, "frame");
  ASSERT_TRUE(good);
  const std::string nonce23 = Base64Encode(std::string(23, 'n'));
  const std::string nonce25 = Base64Encode(std::string(25, 'n'));
  const std::string short_box = Base64Encode(std::string(kTagSize - 1, 'c'));
  struct Case {
    const char* name;
    std::string key_id;
    std::uint64_t seq;
    std::string nonce, box;
    std::string want;
  };
  // The results fix the order of checks: the key id, compared byte for byte so case counts, comes
  // before the sequence; the sequence comes before any decoding, so garbage fields still report a
  // sequence mismatch; the nonce must decode to 24 bytes; only then is the box read, and bad
  // Base64, a box shorter than the tag or an empty box all report kErrAuthFailed.
  const Case cases[] = {
      {"garbage with a later sequence", std::string(kKeyId), 5, "!!", "!!", kErrSequenceMismatch},
      {"replayed earlier sequence", std::string(kKeyId), 3, good->nonce, good->box,
       kErrSequenceMismatch},
      {"other key id before sequence", "someone-else", 9, "!!", "!!", kErrKeyIdMismatch},
      {"key id differing in case", "0123456789ABCDEF0123456789ABCDEF", 4, good->nonce, good->box,
       kErrKeyIdMismatch},
      {"nonce not Base64", std::string(kKeyId), 4, "!!!!", good->box, kErrBadNonceLength},
      {"nonce of 23 bytes", std::string(kKeyId), 4, nonce23, good->box, kErrBadNonceLength},
      {"nonce of 25 bytes", std::string(kKeyId), 4, nonce25, good->box, kErrBadNonceLength},
      {"empty nonce", std::string(kKeyId), 4, "", good->box, kErrBadNonceLength},
      {"box not Base64", std::string(kKeyId), 4, good->nonce, "!!!!", kErrAuthFailed},
      {"box shorter than the tag", std::string(kKeyId), 4, good->nonce, short_box, kErrAuthFailed},
      {"empty box", std::string(kKeyId), 4, good->nonce, "", kErrAuthFailed},
  };
  for (const auto& c : cases) {
    // Aggregate order is key id, sequence, nonce, box.
    Envelope env{c.key_id, c.seq, c.nonce, c.box};
    EXPECT_EQ(OpenError(key, kKeyId, kPhoneToBridge, 4, env), c.want) << c.name;
  }
}

TEST(Envelope, OpenAcceptsNonceVariantsOfStandardBase64Only) {
  const Key key = TestKey('k');
  // A nonce whose Base64 holds both "+" and "/", so the URL-safe spelling differs.
  std::string nonce(24, '\0');
  for (int i = 0; i < 24; ++i) nonce[i] = static_cast<char>(i % 2 ? 0xfb : 0xff);
  auto env = SealWithNonce(key, kKeyId, kPhoneToBridge, 0, nonce, "payload with / and + inside");
  ASSERT_TRUE(env);
  ASSERT_NE(env->nonce.find_first_of("+/"), std::string::npos);
  // 24 bytes need no padding at all; line breaks inside Base64 are skipped.
  Envelope wrapped = *env;
  // CR and LF placed inside the 32-character nonce text are skipped by the decoder, so the
  // envelope still opens.
  wrapped.nonce.insert(16, "\r\n");
  EXPECT_EQ(OpenError(key, kKeyId, kPhoneToBridge, 0, wrapped), "ok:payload with / and + inside");

  auto url_safe = [](std::string s) {
    // Maps "+" to "-" and "/" to "_", leaving every other character as it is.
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
  };
  Envelope url_nonce = *env;
  url_nonce.nonce = url_safe(env->nonce);
  // A nonce that fails to decode is reported as a bad nonce length, not as a separate decoding
  // error.
  EXPECT_EQ(OpenError(key, kKeyId, kPhoneToBridge, 0, url_nonce), kErrBadNonceLength);
  // A box in URL-safe Base64 with "-" or "_" fails as authentication.
  for (int len = 0; len < 64; ++len) {
    auto e = Seal(key, kKeyId, kPhoneToBridge, 0, std::string(len, '?'));
    ASSERT_TRUE(e);
    // Only box texts holding "+" or "/" change under url_safe; for the other lengths the rewritten
    // box would equal the original, so they are skipped.
    if (e->box.find_first_of("+/") == std::string::npos) continue;
    Envelope url_box = *e;
    url_box.box = url_safe(e->box);
    EXPECT_EQ(OpenError(key, kKeyId, kPhoneToBridge, 0, url_box), kErrAuthFailed);
    // Unpadded box text is refused too.
    if (e->box.back() == '=') {
      Envelope unpadded = *e;
      // Erasing from the first "=" to the end removes all the padding, whether one or two
      // characters.
      unpadded.box.erase(unpadded.box.find('='));
      EXPECT_EQ(OpenError(key, kKeyId, kPhoneToBridge, 0, unpadded), kErrAuthFailed);
    }
  }
}

TEST(EnvelopeJson, EncodesInMemberOrderAndDecodesBack) {
  // The quote in the key id checks JSON escaping; members are written as k, s, n, c in that order,
  // whatever the text.
  const Envelope env{"k\"1", 42, "bm9uY2U=", "Ym94+/=="};
  const std::string json = EncodeEnvelope(env);
  EXPECT_EQ(json, R"({"k":"k\"1","s":42,"n":"bm9uY2U=","c":"Ym94+/=="})");
  auto back = DecodeEnvelope(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);

  // The fused path gives the same JSON as Seal + EncodeEnvelope would, and it opens.
  const Key key = TestKey('k');
  auto fused = SealToJson(key, kKeyId, kBridgeToPhone, 7, "{\"type\":\"event\"}");
  ASSERT_TRUE(fused);
  auto decoded = DecodeEnvelope(*fused);
  ASSERT_TRUE(decoded);
  // Encoding the decoded envelope again reproduces the fused output byte for byte.
  EXPECT_EQ(EncodeEnvelope(*decoded), *fused);
  EXPECT_EQ(OpenError(key, kKeyId, kBridgeToPhone, 7, *decoded), "ok:{\"type\":\"event\"}");

  // Frames of changing sizes on one thread, past the size whose buffers are let go and back:
  // each envelope holds exactly its own frame.
  std::uint64_t seq = 8;
  // A 3 MiB frame first, then smaller ones, so the buffers left by a large frame must not leak
  // bytes into later envelopes; each frame gets its own sequence and a fill letter taken from seq
  // % 26.
  for (std::size_t n : {std::size_t{3} << 20, std::size_t{40}, std::size_t{0}, std::size_t{1000}}) {
    const std::string plain(n, static_cast<char>('a' + seq % 26));
    auto sealed = SealToJson(key, kKeyId, kBridgeToPhone, seq, plain);
    ASSERT_TRUE(sealed);
    auto env = DecodeEnvelope(*sealed);
    ASSERT_TRUE(env);
    auto opened = Open(key, kKeyId, kBridgeToPhone, seq, *env);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain) << n;
    ++seq;
  }
}

TEST(EnvelopeJson, DecodesLikeALenientRecordDecoder) {
  struct Case {
    const char* frame;
    bool ok;
    Envelope want;
  };
  // Accepted: any member order, member names in any case, unknown members even with nested values,
  // the last of duplicate members, null leaving the default, escapes in strings, and the largest
  // uint64. Refused: a negative, fractional or exponent sequence, one above uint64, wrong member
  // types, a top level that is not an object or null, trailing text, an unclosed object, and empty
  // input.
  const Case cases[] = {
      {R"({"k":"a","s":1,"n":"b","c":"d"})", true, {"a", 1, "b", "d"}},
      {R"( {"c":"d","n":"b","s":1,"k":"a"} )", true, {"a", 1, "b", "d"}},
      {R"({"K":"a","S":2,"N":"b","C":"d","type":"x","extra":{"deep":[1,2,{}]}})",
       true,
       {"a", 2, "b", "d"}},
      {R"({"k":"first","k":"last"})", true, {"last", 0, "", ""}},
      {R"({"k":null,"s":null,"n":null,"c":null})", true, {}},
      {R"({"k":"\u0061\/"})", true, {"a/", 0, "", ""}},
      {R"({"s":18446744073709551615})", true, {"", 18446744073709551615ull, "", ""}},
      {"null", true, {}},
      {"{}", true, {}},
      {R"({"s":-1})", false, {}},
      {R"({"s":1.0})", false, {}},
      {R"({"s":1e2})", false, {}},
      {R"({"s":18446744073709551616})", false, {}},
      {R"({"s":"1"})", false, {}},
      {R"({"k":1})", false, {}},
      {R"({"c":["x"]})", false, {}},
      {R"([{"k":"a"}])", false, {}},
      {R"("k")", false, {}},
      {R"({"k":"a"} {})", false, {}},
      {R"({"k":"a")", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = DecodeEnvelope(c.frame);
    ASSERT_EQ(r.ok(), c.ok) << c.frame;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.frame;
    } else {
      // rfind with position 0 is a starts-with test: every refusal message begins with the same
      // prefix.
      EXPECT_EQ(r.error().message.rfind("e2ee: malformed envelope", 0), 0u) << c.frame;
    }
  }
}

TEST(CutForLog, KeepsSixteenBytesAndDefusesControlBytes) {
  EXPECT_EQ(CutForLog("0123456789abcdef"), "0123456789abcdef");
  // Seventeen bytes are cut to the first sixteen followed by the ellipsis character U+2026.
  EXPECT_EQ(CutForLog("0123456789abcdef0"), "0123456789abcdef\u2026");
  EXPECT_EQ(CutForLog(""), "");
  // LF, CR and DEL each become "?" so a logged value cannot break or rewrite a log line.
  EXPECT_EQ(CutForLog("a\nb\rc\x7f"), "a?b?c?");
}

TEST(DeriveKeys, DirectionsAndKeyIdsGiveUnrelatedKeys) {
  const Key psk = TestKey('p');
  auto a = DeriveKeys(psk, "key-a");
  auto b = DeriveKeys(psk, "key-b");
  ASSERT_TRUE(a && b);
  // All four pairings differ: both directions of one key id, and the same or crossed direction
  // across the two key ids.
  EXPECT_FALSE(a->p2b.Equal(a->b2p));
  EXPECT_FALSE(a->p2b.Equal(b->p2b));
  EXPECT_FALSE(a->b2p.Equal(b->b2p));
  EXPECT_FALSE(a->p2b.Equal(b->b2p));
  // Exactly HKDF over the raw PSK with the key id as salt and the direction label as info.
  Key want;
  ASSERT_TRUE(HkdfSha256(want.data(), 32, psk.view(), "key-a", "tidelink-e2ee/v1/bridge->phone"));
  EXPECT_TRUE(a->b2p.Equal(want));
  // Deriving again from the same PSK and key id must give the same keys, since both sides derive
  // them separately.
  auto again = DeriveKeys(psk, "key-a");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->p2b.Equal(a->p2b));
}

}  // namespace
}  // namespace tidelink::e2ee
