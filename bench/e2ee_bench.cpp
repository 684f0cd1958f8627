// Envelope cost per frame: sealing a frame into envelope JSON (what a bound connection's writer
// does) and decoding plus opening one (what its reader does), for a 200-byte and a 2 KB frame.
// The "Sodium" variants do the same with libsodium's constant-time Base64 in place of ours, to
// show what the table-driven codec buys.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "e2ee/base64.h"
#include "e2ee/codec.h"

namespace {

using namespace tidelink::e2ee;

// Every envelope here carries this key id, both in the JSON and in the additional data, so sealing
// and opening must be given the same one.
const std::string kKeyId = "0123456789abcdef0123456789abcdef";

// Builds an event frame of exactly n bytes: for n = 200 the loop pads with 'x' to 197 bytes and
// the closing three make 200. An n shorter than the prefix plus three gives the unpadded frame,
// which is longer than n.
std::string Frame(std::size_t n) {
  std::string f =
      "{\"type\":\"event\",\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"";
  while (f.size() + 3 < n) f.push_back('x');
  f += "\"}}";
  return f;
}

std::string SodiumB64(std::string_view bytes) {
  // The encoded length libsodium reports includes room for a terminating NUL, which
  // sodium_bin2base64 writes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL so the string holds only the Base64 text.
  out.pop_back();
  return out;
}

bool SodiumUnB64(std::string_view text, std::string& out) {
  // A decoded size never exceeds three bytes per four characters; the extra three only make the
  // buffer larger than needed.
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Fails on a libsodium error, or when decoding stopped before the end of the text. With no
  // ignore set, any stray character stops it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  // Shrinks the buffer to the bytes actually decoded.
  out.resize(len);
  return true;
}

void BM_SealToJson(benchmark::State& state) {
  const Key key = Key::Random();
  const std::string frame = Frame(static_cast<std::size_t>(state.range(0)));
  std::uint64_t seq = 0;
  // The sequence number grows each iteration, so every seal gets new additional data.
  for (auto _ : state) {
    auto out = SealToJson(key, kKeyId, kBridgeToPhone, seq++, frame);
    benchmark::DoNotOptimize(out);
  }
  // Counts plaintext frame bytes, not envelope bytes, so the figures compare directly with the
  // other variants.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// The same envelope JSON built with libsodium's Base64.
void BM_SealToJsonSodiumBase64(benchmark::State& state) {
  const Key key = Key::Random();
  const std::string frame = Frame(static_cast<std::size_t>(state.range(0)));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    std::string nonce(kNonceSize, '\0');
    // A fresh random nonce per frame keeps random generation inside the timed loop.
    randombytes_buf(nonce.data(), nonce.size());
    const std::string ct = AeadEncrypt(key, nonce, Aad(kKeyId, kBridgeToPhone, seq), frame);
    // Hand-built envelope with members k, s, n and c, using the same key id and sequence number
    // that went into the additional data.
    std::string out = "{\"k\":\"" + kKeyId + "\",\"s\":" + std::to_string(seq++) + ",\"n\":\"" +
                      SodiumB64(nonce) + "\",\"c\":\"" + SodiumB64(ct) + "\"}";
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_DecodeAndOpen(benchmark::State& state) {
  const Key key = Key::Random();
  const std::string frame = Frame(static_cast<std::size_t>(state.range(0)));
  // Sealed once, outside the loop. Each iteration decodes and opens this same envelope, always
  // with sequence number 9.
  const std::string json = SealToJson(key, kKeyId, kPhoneToBridge, 9, frame).value();
  for (auto _ : state) {
    auto env = DecodeEnvelope(json);
    auto plain = Open(key, kKeyId, kPhoneToBridge, 9, *env);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// Decoding and opening with libsodium's Base64 in place of ours.
void BM_DecodeAndOpenSodiumBase64(benchmark::State& state) {
  const Key key = Key::Random();
  const std::string frame = Frame(static_cast<std::size_t>(state.range(0)));
  const std::string json = SealToJson(key, kKeyId, kPhoneToBridge, 9, frame).value();
  std::string nonce, ct;
  for (auto _ : state) {
    auto env = DecodeEnvelope(json);
    // The key id and sequence number are checked before either Base64 field is decoded. The check
    // is cheap and comes first.
    if (env->key_id != kKeyId || env->seq != 9 || !SodiumUnB64(env->nonce, nonce) ||
        !SodiumUnB64(env->box, ct)) {
      state.SkipWithError("decode failed");
    }
    // ct is moved out each time. The next iteration's SodiumUnB64 resizes it before writing into
    // it.
    auto plain = AeadDecrypt(key, nonce, Aad(kKeyId, kPhoneToBridge, 9), std::move(ct));
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// The cipher alone, for scale.
void BM_AeadOnly(benchmark::State& state) {
  const Key key = Key::Random();
  const std::string frame = Frame(static_cast<std::size_t>(state.range(0)));
  // A constant nonce and a short additional data string leave only the cipher's cost over the
  // frame.
  const std::string nonce(kNonceSize, 'n');
  for (auto _ : state) {
    auto ct = AeadEncrypt(key, nonce, "aad", frame);
    benchmark::DoNotOptimize(ct);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_Base64EncodeOurs(benchmark::State& state) {
  // 2064 is a multiple of 3 (688 groups), so the encoding has no padding: 2752 characters.
  const std::string bytes(static_cast<std::size_t>(state.range(0)), '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(Base64Encode(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
void BM_Base64EncodeSodium(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(SodiumB64(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
void BM_Base64DecodeOurs(benchmark::State& state) {
  const std::string text = Base64Encode(std::string(static_cast<std::size_t>(state.range(0)), 'Z'));
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(Base64Decode(text, out));
  // Counts decoded bytes, matching the encode benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
void BM_Base64DecodeSodium(benchmark::State& state) {
  // The text comes from our encoder, so both decoders read identical input.
  const std::string text = Base64Encode(std::string(static_cast<std::size_t>(state.range(0)), 'Z'));
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(SodiumUnB64(text, out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

// The arguments are the frame sizes passed to Frame: 200 bytes and 2 KB.
BENCHMARK(BM_SealToJson)->Arg(200)->Arg(2048);
BENCHMARK(BM_SealToJsonSodiumBase64)->Arg(200)->Arg(2048);
BENCHMARK(BM_DecodeAndOpen)->Arg(200)->Arg(2048);
BENCHMARK(BM_DecodeAndOpenSodiumBase64)->Arg(200)->Arg(2048);
BENCHMARK(BM_AeadOnly)->Arg(200)->Arg(2048);
BENCHMARK(BM_Base64EncodeOurs)->Arg(2064);
BENCHMARK(BM_Base64EncodeSodium)->Arg(2064);
BENCHMARK(BM_Base64DecodeOurs)->Arg(2064);
BENCHMARK(BM_Base64DecodeSodium)->Arg(2064);

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before any random bytes are drawn. A negative result means it
  // could not be.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  // Exits when arguments are left over that the benchmark library did not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
