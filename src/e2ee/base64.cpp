/*
 * Encodes and decodes standard padded Base64 with tables built at compile time. The encoder splits
 * each 3-byte group into two 12-bit halves and writes each half's two characters from one
 * 4096-entry lookup. The decoder ORs four per-position lookups into a 24-bit group, where any
 * character outside the alphabet sets bit 31, and checks that flag once after the loop rather than
 * once per group. The last group is decoded apart because only it may hold padding.
 */
#include "e2ee/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tidelink::e2ee {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit input value.
struct PairTable {
  std::array<std::uint16_t, 4096> v;
  constexpr PairTable() : v() {
    for (unsigned i = 0; i < 4096; ++i) {
      // First character in the low byte, second in the high byte (see PutPair).
      v[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                        (static_cast<unsigned char>(kAlphabet[i & 63]) << 8));
    }
  }
};
constexpr PairTable kPairs;

// For each input character, its 6-bit value placed at each of the four positions of a 24-bit
// group; 0xFFFFFFFF (bit 31 set) marks a character outside the alphabet.
struct DecodeTables {
  std::array<std::array<std::uint32_t, 256>, 4> t;
  constexpr DecodeTables() : t() {
    for (auto& row : t) row.fill(0xFFFFFFFFu);
    for (unsigned i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(kAlphabet[i]);
      t[0][c] = i << 18;
      t[1][c] = i << 12;
      t[2][c] = i << 6;
      t[3][c] = i;
    }
  }
};
constexpr DecodeTables kDec;

// v12 must be below 4096; the pair is split back into bytes so the order in memory does not depend
// on the machine's byte order.
inline void PutPair(char* p, unsigned v12) {
  const std::uint16_t pair = kPairs.v[v12];
  p[0] = static_cast<char>(pair & 0xFF);
  p[1] = static_cast<char>(pair >> 8);
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t at = out.size();
  out.resize(at + Base64EncodedLen(n));
  char* p = out.data() + at;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (unsigned{s[i]} << 16) | (unsigned{s[i + 1]} << 8) | s[i + 2];
    PutPair(p, v >> 12);
    PutPair(p + 2, v & 0xFFF);
    p += 4;
  }
  // One leftover byte gives 8 bits, two characters and "=="; for example 'M' (0x4D) gives v =
  // 0x4D0000, pair index 0x4D0, characters 'T' and 'Q'.
  if (n - i == 1) {
    const unsigned v = unsigned{s[i]} << 16;
    PutPair(p, v >> 12);
    p[2] = '=';
    p[3] = '=';
  } else if (n - i == 2) {
    const unsigned v = (unsigned{s[i]} << 16) | (unsigned{s[i + 1]} << 8);
    PutPair(p, v >> 12);
    p[2] = kAlphabet[(v >> 6) & 63];
    p[3] = '=';
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  std::string filtered;
  // The filtered copy is made only when a line break is present, so the common case decodes the
  // caller's view directly.
  if (std::memchr(text.data(), '\n', text.size()) != nullptr ||
      std::memchr(text.data(), '\r', text.size()) != nullptr) {
    filtered.reserve(text.size());
    for (char c : text) {
      if (c != '\n' && c != '\r') filtered.push_back(c);
    }
    text = filtered;
  }
  out.clear();
  if (text.empty()) return true;
  if (text.size() % 4 != 0) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  out.resize(groups * 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::uint32_t bad = 0;
  // Covers all groups but the last; stopping at g + 1 < groups leaves s and o on the last group.
  for (std::size_t g = 0; g + 1 < groups; ++g, s += 4, o += 3) {
    const std::uint32_t v = kDec.t[0][s[0]] | kDec.t[1][s[1]] | kDec.t[2][s[2]] | kDec.t[3][s[3]];
    bad |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (bad & 0x80000000u) return false;
  // The last group may carry the padding.
  std::size_t keep = 3;
  std::uint32_t v;
  // '=' is not in the alphabet, so anywhere other than these two places it sets bit 31 and the
  // decode fails; "TQ=A" fails this way.
  if (s[3] == '=') {
    if (s[2] == '=') {
      keep = 1;
      v = kDec.t[0][s[0]] | kDec.t[1][s[1]];
    } else {
      keep = 2;
      v = kDec.t[0][s[0]] | kDec.t[1][s[1]] | kDec.t[2][s[2]];
    }
  } else {
    v = kDec.t[0][s[0]] | kDec.t[1][s[1]] | kDec.t[2][s[2]] | kDec.t[3][s[3]];
  }
  if (v & 0x80000000u) return false;
  o[0] = static_cast<unsigned char>(v >> 16);
  o[1] = static_cast<unsigned char>(v >> 8);
  o[2] = static_cast<unsigned char>(v);
  // Example: "TQ==" gives v = 0x4D0000, writes 0x4D 0x00 0x00, and this resize drops the two bytes
  // that stood for padding.
  out.resize(out.size() - (3 - keep));
  return true;
}

}  // namespace tidelink::e2ee
