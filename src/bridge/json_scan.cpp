#include "bridge/json_scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tidelink::bridge::json {
namespace {

// Classes of the 64 bytes of a block, one bit per byte.
struct Block {
  uint64_t quote;      // '"'
  uint64_t backslash;  // '\\'
  uint64_t control;    // below 0x20
};

// The characters that may follow an escaping backslash (the backslash itself aside), and the hex
// digits a \u escape needs; only worked out for blocks that hold an escape.
struct EscapeClasses {
  uint64_t escapable;  // " / b f n r t u
  uint64_t u;
  uint64_t hex;
};

#if defined(__x86_64__)
struct Sse2 {
  template <class F>
  static uint64_t Mask(const char* p, F f) {
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(f(x)))) << (16 * i);
    }
    return m;
  }
  static __m128i Eq(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }
  // x in [lo, lo + n]
  static __m128i Range(__m128i x, char lo, char n) {
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
    const __m128i top = _mm_set1_epi8(n);
    return _mm_cmpeq_epi8(_mm_min_epu8(d, top), d);
  }
  Block Load(const char* p) const {
    return {Mask(p, [](__m128i x) { return Eq(x, '"'); }),
            Mask(p, [](__m128i x) { return Eq(x, '\\'); }),
            Mask(p, [](__m128i x) { return Range(x, 0, 0x1f); })};
  }
  EscapeClasses Escapes(const char* p) const {
    return {Mask(p,
                 [](__m128i x) {
                   return _mm_or_si128(_mm_or_si128(_mm_or_si128(Eq(x, '"'), Eq(x, '/')),
                                                    _mm_or_si128(Eq(x, 'b'), Eq(x, 'f'))),
                                       _mm_or_si128(_mm_or_si128(Eq(x, 'n'), Eq(x, 'r')),
                                                    _mm_or_si128(Eq(x, 't'), Eq(x, 'u'))));
                 }),
            Mask(p, [](__m128i x) { return Eq(x, 'u'); }), Mask(p, [](__m128i x) {
              return _mm_or_si128(Range(x, '0', 9),
                                  Range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 5));
            })};
  }
};

#define TIDELINK_AVX512 __attribute__((target("avx512f,avx512bw")))
// Nibble tables classifying a byte: bits 0x07 mark the characters that may follow an escaping
// backslash (" / b f n r t u), bits 0x18 the hex digits.
struct Avx512 {
  __m512i hi_table, lo_table, nibble, quote, backslash, space, u;
  TIDELINK_AVX512 Avx512() {
    // vpshufb looks up within each 16-byte lane, so each table is repeated four times.
#define TIDELINK_X4(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
    alignas(64) static constexpr char kHi[64] = {
        TIDELINK_X4(0, 0, 0x01, 0x08, 0x10, 0, 0x12, 0x04, 0, 0, 0, 0, 0, 0, 0, 0)};
    alignas(64) static constexpr char kLo[64] = {TIDELINK_X4(
        0x08, 0x18, 0x1F, 0x18, 0x1C, 0x1C, 0x1A, 0x08, 0x08, 0x08, 0, 0, 0, 0, 0x02, 0x01)};
#undef TIDELINK_X4
    hi_table = _mm512_load_si512(kHi);
    lo_table = _mm512_load_si512(kLo);
    nibble = _mm512_set1_epi8(0x0F);
    quote = _mm512_set1_epi8('"');
    backslash = _mm512_set1_epi8('\\');
    space = _mm512_set1_epi8(0x20);
    u = _mm512_set1_epi8('u');
  }
  TIDELINK_AVX512 Block Load(const char* p) const {
    const __m512i x = _mm512_loadu_si512(p);
    return {_mm512_cmpeq_epi8_mask(x, quote), _mm512_cmpeq_epi8_mask(x, backslash),
            _mm512_cmplt_epu8_mask(x, space)};
  }
  TIDELINK_AVX512 EscapeClasses Escapes(const char* p) const {
    const __m512i x = _mm512_loadu_si512(p);
    const __m512i hi =
        _mm512_shuffle_epi8(hi_table, _mm512_and_si512(_mm512_srli_epi16(x, 4), nibble));
    const __m512i lo = _mm512_shuffle_epi8(lo_table, _mm512_and_si512(x, nibble));
    const __m512i cls = _mm512_and_si512(hi, lo);
    return {_mm512_test_epi8_mask(cls, _mm512_set1_epi8(0x07)), _mm512_cmpeq_epi8_mask(x, u),
            _mm512_test_epi8_mask(cls, _mm512_set1_epi8(0x18))};
  }
};

#endif

// The characters escaped by an odd run of backslashes (the bytes right after such a run), given
// whether the previous block ended inside an odd run; updates that carry for the next block.
inline uint64_t OddBackslashEnds(uint64_t bs, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  constexpr uint64_t kOdd = ~kEven;
  const uint64_t starts = bs & ~(bs << 1);
  const uint64_t even_start_mask = kEven ^ carry;
  const uint64_t even_starts = starts & even_start_mask;
  const uint64_t odd_starts = starts & ~even_start_mask;
  const uint64_t even_carries = bs + even_starts;
  uint64_t odd_carries;
  const bool overflow = __builtin_add_overflow(bs, odd_starts, &odd_carries);
  odd_carries |= carry;
  carry = overflow ? 1 : 0;
  const uint64_t even_carry_ends = even_carries & ~bs;
  const uint64_t odd_carry_ends = odd_carries & ~bs;
  return (even_carry_ends & kOdd) | (odd_carry_ends & kEven);
}

// Scans a string body 64 bytes at a time; the last partial block is copied into a buffer padded
// with zero bytes, which count as control characters and so cannot end a string.
template <class Isa>
inline __attribute__((always_inline)) const char* ScanBlocks(const char* p, const char* end,
                                                             bool& escaped) {
  const Isa isa;
  uint64_t bs_carry = 0;   // the block starts with an escaped character
  uint64_t hex_carry = 0;  // the first bytes of the block must be hex digits of a \u escape
  alignas(64) char pad[64];
  for (;;) {
    const char* at = p;
    if (end - p < 64) {
      std::memset(pad, 0, sizeof pad);
      std::memcpy(pad, p, static_cast<std::size_t>(end - p));
      at = pad;
    }
    const Block b = isa.Load(at);
    const uint64_t escaped_chars = OddBackslashEnds(b.backslash, bs_carry);
    const uint64_t closing = b.quote & ~escaped_chars;
    const uint64_t before = closing != 0 ? (closing & (0 - closing)) - 1 : ~0ULL;
    if ((b.control & before) != 0) return nullptr;
    // Escapes are checked without branching on them: in command output they come every few
    // bytes, and a branch per escape costs more than the masks.
    escaped |= ((b.backslash | escaped_chars) & before) != 0;
    const uint64_t esc = escaped_chars & before;
    const EscapeClasses e = isa.Escapes(at);
    const uint64_t u = esc & e.u;
    const uint64_t need = hex_carry | (u << 1) | (u << 2) | (u << 3) | (u << 4);
    const uint64_t upto = before | (closing & (0 - closing));
    if (((esc & ~e.escapable) | (need & upto & ~e.hex)) != 0) return nullptr;
    hex_carry = (u >> 63) | (u >> 62) | (u >> 61) | (u >> 60);
    if (closing != 0) return p + __builtin_ctzll(closing);
    if (end - p <= 64) return nullptr;
    p += 64;
  }
}

constexpr char32_t kReplacement = 0xFFFD;

int Hex4Digit(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

int Hex4(const char* p) {
  int r = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = Hex4Digit(p[i]);
    if (d < 0) return -1;
    r = r * 16 + d;
  }
  return r;
}

void AppendRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when it is invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

#if defined(__x86_64__)
TIDELINK_AVX512 const char* ScanAvx512(const char* p, const char* end, bool& escaped) {
  return ScanBlocks<Avx512>(p, end, escaped);
}
#else
const char* ScanBytes(const char* p, const char* end, bool& escaped) {
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c < 0x20) return nullptr;
    if (c != '\\') continue;
    escaped = true;
    if (end - p < 2) return nullptr;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        if (end - p < 6) return nullptr;
        for (int i = 2; i < 6; ++i)
          if (Hex4Digit(p[i]) < 0) return nullptr;
        p += 5;
        break;
      default:
        return nullptr;
    }
  }
  return nullptr;
}
#endif

}  // namespace

const char* ScanStringLongPortable(const char* p, const char* end, bool& escaped) {
#if defined(__x86_64__)
  return ScanBlocks<Sse2>(p, end, escaped);
#else
  return ScanBytes(p, end, escaped);
#endif
}

const char* ScanStringLong(const char* p, const char* end, bool& escaped) {
#if defined(__x86_64__)
  using ScanFn = const char* (*)(const char*, const char*, bool&);
  static const ScanFn scan = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") ? ScanFn{&ScanAvx512}
                                              : ScanFn{&ScanStringLongPortable};
  }();
  return scan(p, end, escaped);
#else
  return ScanBytes(p, end, escaped);
#endif
}

void Unescape(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  const std::size_t n = raw.size();
  while (i < n) {
    // Copy the longest run of bytes that need no work in one go.
    std::size_t j = i;
    while (j < n && raw[j] != '\\' && static_cast<unsigned char>(raw[j]) < 0x80) ++j;
    out.append(raw.data() + i, j - i);
    i = j;
    if (i == n) break;
    const char c = raw[i];
    if (c != '\\') {
      const std::size_t len = Utf8Len(raw, i);
      if (len == 0) {
        AppendRune(kReplacement, out);
        ++i;
      } else {
        out.append(raw.data() + i, len);
        i += len;
      }
      continue;
    }
    if (i + 1 >= n) break;  // cannot happen in a validated body
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (i + 4 > n) return;
        char32_t r = static_cast<char32_t>(Hex4(raw.data() + i));
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // Only a high surrogate directly followed by an escaped low one makes a rune; anything
          // else is replaced and what follows is decoded on its own.
          if (r < 0xDC00 && i + 6 <= n && raw[i] == '\\' && raw[i + 1] == 'u') {
            const int lo = Hex4(raw.data() + i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              AppendRune(0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00),
                         out);
              i += 6;
              break;
            }
          }
          r = kReplacement;
        }
        AppendRune(r, out);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
        break;
    }
  }
}

}  // namespace tidelink::bridge::json
