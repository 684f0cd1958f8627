// Known-answer tests against published vectors: the primitives are the ones named, wired the
// right way round.
#include <gtest/gtest.h>
#include <sodium.h>

#include "e2ee/codec.h"
#include "e2ee/kdf.h"
#include "e2ee/pairing.h"
#include "test_hex.h"

namespace tidelink::e2ee {
namespace {

using testing::Hex;
using testing::Unhex;

Key KeyFromHex(std::string_view hex) { return *Key::FromBytes(Unhex(hex)); }

struct HkdfCase {
  const char* name;
  std::string ikm, salt, info;
  std::size_t len;
  const char* okm;
};

TEST(KnownAnswer, HkdfSha256Rfc5869) {
  const HkdfCase cases[] = {
      {"case 1", std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"),
       Unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Empty salt and info: the salt acts as 32 zero bytes.
      {"case 3", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::string out(c.len, '\0');
    ASSERT_TRUE(
        HkdfSha256(reinterpret_cast<unsigned char*>(out.data()), out.size(), c.ikm, c.salt, c.info))
        << c.name;
    EXPECT_EQ(Hex(out), c.okm) << c.name;
  }
  unsigned char big[1];
  auto r = HkdfSha256(big, 255 * 32 + 1, "ikm", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "hkdf: entropy limit reached");
}

// RFC 7748 section 6.1: both public keys and the shared secret.
TEST(KnownAnswer, X25519Rfc7748) {
  const Key alice = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const PublicKey alice_pub = PublicKeyOf(alice);
  const PublicKey bob_pub = PublicKeyOf(bob);
  auto view = [](const PublicKey& k) {
    return Hex(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  };
  EXPECT_EQ(view(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(view(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  PublicKey shared_a{}, shared_b{};
  ASSERT_EQ(crypto_scalarmult(shared_a.data(), alice.data(), bob_pub.data()), 0);
  ASSERT_EQ(crypto_scalarmult(shared_b.data(), bob.data(), alice_pub.data()), 0);
  EXPECT_EQ(view(shared_a), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(shared_a, shared_b);
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(KnownAnswer, XChaCha20Poly1305DraftA31) {
  const Key key = KeyFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce = Unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string aad = Unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string want =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  const std::string sealed = AeadEncrypt(key, nonce, aad, plain);
  EXPECT_EQ(Hex(sealed), want);
  EXPECT_EQ(AeadDecrypt(key, nonce, aad, sealed), plain);
  std::string flipped = sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(AeadDecrypt(key, nonce, aad, flipped));
  EXPECT_FALSE(AeadDecrypt(key, nonce, aad.substr(1), sealed));
}

// The NaCl box vector (Alice's secret key to Bob's public key, the 131-byte message): the pairing
// box opens it, so the sender/recipient roles and the tag-first layout are the ones a NaCl peer
// uses.
TEST(KnownAnswer, CryptoBoxNaclVector) {
  const Key alice = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string nonce = Unhex("69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37");
  const std::string plain = Unhex(
      "be075fc53c81f2d5cf141316ebeb0c7b5228c52a4c62cbd44b66849b64244ffc"
      "e5ecbaaf33bd751a1ac728d45e6c61296cdc3c01233561f41db66cce314adb31"
      "0e3be8250c46f06dceea3a7fa1348057e2f6556ad6b1318a024a838f21af1fde"
      "048977eb48f59ffd4924ca1c60902e52f0a089bc76897040e082f93776384864"
      "5e0705");
  const std::string boxed = Unhex(
      "f3ffc7703f9400e52a7dfb4b3d3305d98e993b9f48681273c29650ba32fc76ce"
      "48332ea7164d96a4476fb8c531a1186ac0dfc17c98dce87b4da7f011ec48c972"
      "71d2c20f9b928fe2270d6fb863d51738b48eeee314a7cc8ab932164548e526ae"
      "90224368517acfeabd6bb3732bc0e9da99832b61ca01b6de56244a9e88d5f9b3"
      "7973f622a43d14a6599b1f654cb45a74e355a5");
  // The box of the published vector, made with crypto_box_easy as SealPairing makes its own.
  std::string out(plain.size() + crypto_box_MACBYTES, '\0');
  ASSERT_EQ(crypto_box_easy(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                            reinterpret_cast<const unsigned char*>(nonce.data()),
                            PublicKeyOf(bob).data(), alice.data()),
            0);
  EXPECT_EQ(Hex(out), Hex(boxed));
  // The phone side opens nonce + box with its own secret key and the sender's public key; it
  // then fails as a pair payload (the vector's message is not JSON), not as a box.
  auto opened = OpenPairing(nonce + boxed, PublicKeyOf(alice), bob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "e2ee: malformed pair payload");
  auto wrong_sender = OpenPairing(nonce + boxed, PublicKeyOf(bob), bob);
  ASSERT_FALSE(wrong_sender);
  EXPECT_EQ(wrong_sender.error().message, "e2ee: auth failed");
}

}  // namespace
}  // namespace tidelink::e2ee
