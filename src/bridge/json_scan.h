// A validating, single-pass JSON scanner for the bridge's decoders: phone frames and thread
// documents of many megabytes. It checks the syntax as strictly as Go's encoding/json (no trailing
// data, no raw control characters in strings, nesting at most 10000 deep; invalid UTF-8 inside
// strings is accepted, as Go accepts it) and reports what it meets to a visitor, without
// building a tree and without allocating except for its nesting stack.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tidelink::bridge::json {

// Deepest nesting of arrays and objects a valid document may have.
inline constexpr std::size_t kMaxNesting = 10000;

// Appends the text of a string body (the bytes between the quotes, already validated by Scan) to
// out, as Go decodes it: escapes resolved, a \u surrogate that is not part of a valid pair becomes
// U+FFFD, and every byte that is not part of valid UTF-8 becomes U+FFFD.
void Unescape(std::string_view raw, std::string& out);

// The long-string case of ScanString, from p (the start of the body); checks 64 bytes at a time
// with AVX-512 when the processor has it, else with SSE2 (byte by byte on other architectures).
const char* ScanStringLong(const char* p, const char* end, bool& escaped);
// The same without AVX-512, whatever the processor (the fallback, callable on its own for tests).
const char* ScanStringLongPortable(const char* p, const char* end, bool& escaped);

// Finds the closing quote of a string whose body starts at p. Returns nullptr when the string is
// unterminated or holds a raw control character or a malformed escape. Sets escaped to true when
// the body holds a backslash escape.
inline const char* ScanString(const char* p, const char* end, bool& escaped) {
#if defined(__x86_64__)
  // Most strings are short names and ids without escapes: settle them within 16 bytes.
  if (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ctl = _mm_set1_epi8(0x1f);
    const unsigned quote =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
    const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl))));
    if (quote != 0 && (((quote & (0u - quote)) - 1) & other) == 0) return p + __builtin_ctz(quote);
  }
#endif
  return ScanStringLong(p, end, escaped);
}

// Scans doc as exactly one JSON value with optional white space around it, calling the visitor:
//   ObjectBegin(pos) / ObjectEnd(pos)      pos of '{' and of its '}'
//   Key(raw, escaped)                      a member name, raw body between the quotes
//   ArrayBegin(pos) / ArrayEnd(pos)        pos of '[' and of its ']'
//   ElementBegin(pos) / ElementEnd(pos)    first byte of an array element, one past its last byte
//   String(raw, escaped), Number(raw), Literal(first)   scalar values ('t', 'f' or 'n')
// Every value starts with exactly one of ObjectBegin, ArrayBegin, String, Number or Literal.
// Returns false when doc is not valid JSON; the visitor may then have seen a prefix of it.
template <class Visitor>
bool Scan(std::string_view doc, Visitor& v) {
  const char* const begin = doc.data();
  const char* const end = begin + doc.size();
  const char* p = begin;
  std::vector<char> stack;  // '{' or '[' for every open, non-empty container
  auto ws = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  auto digits = [&] {
    const char* s = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p != s;
  };

value:
  ws();
  if (p == end) return false;
  switch (*p) {
    case '{':
      if (stack.size() >= kMaxNesting) return false;
      v.ObjectBegin(static_cast<std::size_t>(p - begin));
      ++p;
      ws();
      if (p < end && *p == '}') {
        v.ObjectEnd(static_cast<std::size_t>(p - begin));
        ++p;
        goto after;
      }
      stack.push_back('{');
      goto key;
    case '[':
      if (stack.size() >= kMaxNesting) return false;
      v.ArrayBegin(static_cast<std::size_t>(p - begin));
      ++p;
      ws();
      if (p < end && *p == ']') {
        v.ArrayEnd(static_cast<std::size_t>(p - begin));
        ++p;
        goto after;
      }
      stack.push_back('[');
      v.ElementBegin(static_cast<std::size_t>(p - begin));
      goto value;
    case '"': {
      bool escaped = false;
      const char* q = ScanString(p + 1, end, escaped);
      if (q == nullptr) return false;
      v.String(std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)), escaped);
      p = q + 1;
      goto after;
    }
    case 't':
      if (end - p < 4 || std::string_view(p, 4) != "true") return false;
      v.Literal('t');
      p += 4;
      goto after;
    case 'f':
      if (end - p < 5 || std::string_view(p, 5) != "false") return false;
      v.Literal('f');
      p += 5;
      goto after;
    case 'n':
      if (end - p < 4 || std::string_view(p, 4) != "null") return false;
      v.Literal('n');
      p += 4;
      goto after;
    default: {
      const char* s = p;
      if (*p == '-') ++p;
      if (p == end) return false;
      if (*p == '0') {
        ++p;
      } else if (!digits()) {
        return false;
      }
      if (p < end && *p == '.') {
        ++p;
        if (!digits()) return false;
      }
      if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!digits()) return false;
      }
      v.Number(std::string_view(s, static_cast<std::size_t>(p - s)));
      goto after;
    }
  }

key:
  if (p == end || *p != '"') return false;
  {
    bool escaped = false;
    const char* q = ScanString(p + 1, end, escaped);
    if (q == nullptr) return false;
    v.Key(std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)), escaped);
    p = q + 1;
    ws();
    if (p == end || *p != ':') return false;
    ++p;
    goto value;
  }

after:
  if (stack.empty()) {
    ws();
    return p == end;
  }
  {
    const char* value_end = p;
    ws();
    if (p == end) return false;
    if (stack.back() == '{') {
      if (*p == ',') {
        ++p;
        ws();
        goto key;
      }
      if (*p != '}') return false;
      v.ObjectEnd(static_cast<std::size_t>(p - begin));
    } else {
      v.ElementEnd(static_cast<std::size_t>(value_end - begin));
      if (*p == ',') {
        ++p;
        ws();
        v.ElementBegin(static_cast<std::size_t>(p - begin));
        goto value;
      }
      if (*p != ']') return false;
      v.ArrayEnd(static_cast<std::size_t>(p - begin));
    }
    ++p;
    stack.pop_back();
    goto after;
  }
}

}  // namespace tidelink::bridge::json
