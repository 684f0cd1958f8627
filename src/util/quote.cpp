/*
 * Quotes text the way Go's %q does. GoQuote decodes one rune at a time and escapes invalid bytes,
 * quotes, backslashes and runes IsPrint rejects. IsPrint decides by a binary search over a sorted
 * table of not-printable ranges.
 */
#include "util/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/strings.h"

namespace tidelink::util {

namespace {

struct Range {
  uint32_t lo;
  uint32_t hi;
};

// Inclusive lo..hi ranges, which IsPrint's search needs sorted by lo and not overlapping.
constexpr Range kNotPrintable[] = {
#include "util/nonprint_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly digits hex digits, most significant first: AppendHex(out, 0x1b, 2) gives "1b".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  // ASCII is decided directly: 0x20 through 0x7E are printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // The last range whose start is <= r decides.
  const auto* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                                    [](char32_t v, const Range& x) { return v < x.lo; });
  // upper_bound finds the first range starting above r, so the one before it is the last starting
  // at or below r; r is printable when there is none or it lies past that range's end.
  if (it == std::begin(kNotPrintable)) return true;
  return r > std::prev(it)->hi;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    if (r == kRuneError && d.width == 1) {
      // A byte that is not valid UTF-8 (a correctly encoded U+FFFD takes three bytes).
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Remaining controls get two hex digits; other non-printable runes below 0x10000 get
          // four, larger ones eight.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace tidelink::util
