// The pairing payload: layout, the two-party box, and a fresh nonce every time.
#include <gtest/gtest.h>

#include "e2ee/base64.h"
#include "e2ee/pairing.h"

namespace tidelink::e2ee {
namespace {

TEST(Pairing, SealedPayloadOpensForThePhoneOnly) {
  const BoxKeyPair enroll = NewBoxKeyPair();
  const BoxKeyPair phone = NewBoxKeyPair();
  const std::string key_id = "0123456789abcdef0123456789abcdef";
  const std::string psk = KeyToBase64(Key::Random());
  auto sealed = SealPairing(key_id, psk, phone.pub, enroll.sec);
  ASSERT_TRUE(sealed);
  // Nonce, tag, then {"keyId":"…","psk":"…"}: 97 bytes of JSON.
  EXPECT_EQ(sealed->size(), 137u);
  EXPECT_EQ(EncodePairPayload({key_id, psk}).size(), 97u);

  auto opened = OpenPairing(*sealed, enroll.pub, phone.sec);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->key_id, key_id);
  EXPECT_EQ(opened->psk, psk);

  // Not the anonymous sealed box: the sender's key matters, and so does the recipient's.
  const BoxKeyPair stranger = NewBoxKeyPair();
  EXPECT_FALSE(OpenPairing(*sealed, stranger.pub, phone.sec));
  EXPECT_FALSE(OpenPairing(*sealed, enroll.pub, stranger.sec));
  std::string tampered = *sealed;
  tampered.back() ^= 1;
  EXPECT_FALSE(OpenPairing(tampered, enroll.pub, phone.sec));
  auto short_one = OpenPairing(sealed->substr(0, 39), enroll.pub, phone.sec);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message, "e2ee: sealed payload too short");
}

TEST(Pairing, EveryCallDrawsItsOwnNonce) {
  const BoxKeyPair enroll = NewBoxKeyPair();
  const BoxKeyPair phone = NewBoxKeyPair();
  auto a = SealPairing("id", "psk", phone.pub, enroll.sec);
  auto b = SealPairing("id", "psk", phone.pub, enroll.sec);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  // Different nonces make every byte differ, barring the odd coincidence of one byte value.
  int same = 0;
  for (std::size_t i = 0; i < a->size(); ++i) same += (*a)[i] == (*b)[i];
  EXPECT_LT(same, 8);
  // The output begins with the nonce it was sealed with: opening with another fails.
  std::string swapped = b->substr(0, 24) + a->substr(24);
  EXPECT_FALSE(OpenPairing(swapped, enroll.pub, phone.sec));
}

TEST(Pairing, PublicKeysDecodeFromExactlyThirtyTwoBytes) {
  const BoxKeyPair kp = NewBoxKeyPair();
  const std::string text =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(kp.pub.data()), kp.pub.size()));
  auto back = DecodePublicKey(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kp.pub);
  EXPECT_EQ(PublicKeyOf(kp.sec), kp.pub);
  EXPECT_FALSE(DecodePublicKey(Base64Encode(std::string(33, 'a'))));
  EXPECT_FALSE(DecodePublicKey(Base64Encode(std::string(31, 'a'))));
  EXPECT_FALSE(DecodePublicKey("not base64"));
}

}  // namespace
}  // namespace tidelink::e2ee
