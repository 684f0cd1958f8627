/*
 * UTF-8 helpers following Go's rules. DecodeRune is the single decoder: trimming, splitting,
 * counting and truncating all step through text by its width, so an invalid byte advances by
 * exactly one and counts as one rune. DecodeLastRune reuses it from the end of a string, and
 * AppendRune encodes in the other direction.
 */
#include "util/strings.h"

namespace tidelink::util {

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point that ends s, as Go's utf8.DecodeLastRuneInString: {kRuneError, 1} when the
// last bytes do not form one valid encoding.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const std::size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Step back over at most three continuation bytes to the byte that may start the rune.
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune d = DecodeRune(s.substr(start));
  // When the decoded rune does not end exactly at the end, as with a lone continuation byte after
  // ASCII, only the last byte counts as invalid.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

// Go's unicode.IsSpace.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Besides the listed runes, U+2000 through U+200A are white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};

  // Number of bytes, and the range the second byte must fall in; the tighter ranges exclude
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 through FF and continuation bytes 80 through BF never start a rune.
    return {kRuneError, 1};
  }
  // A truncated sequence is invalid even when the bytes present are right.
  if (s.size() < n) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  // E0 80 80, an overlong form, fails because 0x80 < 0xA0; ED A0 80, a surrogate, fails because
  // 0xA0 > 0x9F.
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  r = (r << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Values with no UTF-8 encoding are replaced by U+FFFD before encoding.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC encodes as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    // One element per rune; an invalid byte is an element of its own.
    while (!s.empty()) {
      const std::size_t w = DecodeRune(s).width;
      out.push_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    return out;
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  // The last piece is always added, so "a,b," split on "," gives "a", "b", "", and text without
  // sep gives itself.
  out.push_back(s.substr(pos));
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

std::string_view FirstRunes(std::string_view s, std::size_t n) {
  std::size_t len = 0;
  // Stops after n runes or at the end of s: n = 0 gives an empty view, n beyond the rune count
  // gives all of s.
  for (; n > 0 && len < s.size(); --n) len += DecodeRune(s.substr(len)).width;
  return s.substr(0, len);
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  // Width is counted in runes, so text already at least width runes long is returned unchanged.
  const std::size_t runes = RuneCount(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Each byte becomes two digits, high nibble first: 0x0F gives "0f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace tidelink::util
