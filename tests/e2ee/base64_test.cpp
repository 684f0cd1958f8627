// The Base64 codecs: the fast one for public bytes against libsodium's reference on every length
// and byte value, its strictness, and the constant-time key codec.
#include <gtest/gtest.h>
#include <sodium.h>

#include "e2ee/base64.h"
#include "e2ee/key.h"

namespace tidelink::e2ee {
namespace {

std::string SodiumEncode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Lengths 0 through 300 cover every remainder of the length modulo 3, so each padding form (none,
// one "=", two "=") is checked many times against random contents; for example length 1 encodes to
// four characters ending in "==".
TEST(Base64, MatchesTheReferenceEncoderAndRoundTrips) {
  EnsureSodium();
  std::string bytes;
  for (int len = 0; len <= 300; ++len) {
    bytes.resize(len);
    randombytes_buf(bytes.data(), bytes.size());
    const std::string text = Base64Encode(bytes);
    // The length is streamed on failure so a mismatch names the input size rather than only the
    // differing texts.
    ASSERT_EQ(text, SodiumEncode(bytes)) << len;
    ASSERT_EQ(text.size(), Base64EncodedLen(bytes.size()));
    std::string back;
    ASSERT_TRUE(Base64Decode(text, back)) << text;
    ASSERT_EQ(back, bytes) << len;
  }
  std::string all;
  // One buffer holding every byte value 0 to 255, so bytes above 127, which are negative as char,
  // must also survive the round trip.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string back;
  ASSERT_TRUE(Base64Decode(Base64Encode(all), back));
  EXPECT_EQ(back, all);
}

TEST(Base64, DecodeAcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
  // CR and LF are skipped anywhere, even between the two padding characters, while a space, a byte
  // above 127 or a URL-safe letter makes the whole text fail.
  const Case cases[] = {
      {"", true, ""},
      {"Zm9v", true, "foo"},
      {"Zm8=", true, "fo"},
      {"Zg==", true, "f"},
      {"Zh==", true, "f"},  // unused bits are not checked
      {"Zm9v\r\nYmFy", true, "foobar"},
      {"\nZg=\r=", true, "f"},
      {"Zg", false, ""},  // padding required
      {"Zg=", false, ""},
      {"Zm9", false, ""},
      {"Zg==Zg==", false, ""},  // data after padding
      {"Z===", false, ""},
      {"=Zg=", false, ""},
      {"Zm-v", false, ""},  // URL-safe alphabet
      {"Zm_v", false, ""},
      {"Zm9v Zm9v", false, ""},
      {"Zm9\x80", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Base64Decode(c.text, out), c.ok) << c.text;
    // The output is compared only on success; the test sets no rule for what is left in it after a
    // refusal.
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

TEST(KeyText, RoundTripsAndRefusesAnythingButThirtyTwoBytes) {
  const Key k = Key::Random();
  const std::string text = KeyToBase64(k);
  // 32 bytes make 11 groups of four characters, 44 in all, with one "=" because 32 mod 3 is 2.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text, Base64Encode(k.view()));
  auto back = KeyFromBase64(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equal(k));
  // Each input fails with the same message: text for 31 or 33 bytes, 43 characters that are not a
  // whole group, an extra "=", a group after the padding, and an invalid first character.
  for (const std::string& bad :
       {Base64Encode(std::string(31, 'a')), Base64Encode(std::string(33, 'a')), text.substr(0, 43),
        text + "=", text + "AAAA", std::string("!") + text.substr(1)}) {
    auto r = KeyFromBase64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, kErrBadKeyEncoding);
  }
  // FromBytes takes exactly 32 bytes; 31 gives an empty result.
  EXPECT_FALSE(Key::FromBytes(std::string(31, 'x')));
  EXPECT_TRUE(Key::FromBytes(std::string(32, 'x')));
}

}  // namespace
}  // namespace tidelink::e2ee
