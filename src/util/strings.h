// Small text helpers shared by every module.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink::util {

// One decoded code point and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};

// The replacement rune U+FFFD that DecodeRune returns for a byte that is not valid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first code point of s as Go's utf8.DecodeRuneInString: an empty s gives
// {kRuneError, 0}; a byte that does not start a valid, shortest-form encoding of a scalar value
// (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF, truncated
// sequences) gives {kRuneError, 1}, so the caller steps over one byte and tries again.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r to out (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Removes leading and trailing white space (as Go's strings.TrimSpace: ASCII space, \t \n \v \f \r,
// and the Unicode white-space runes U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// Splits at every occurrence of sep (as Go's strings.Split; "" gives one empty element).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Number of code points (runes) in UTF-8 text; every invalid byte counts as one.
std::size_t RuneCount(std::string_view s);

// The first n runes of s (invalid bytes count as one rune each).
std::string_view FirstRunes(std::string_view s, std::size_t n);

// s padded on the right with spaces to at least width runes (as fmt's %-Ns in Go).
std::string PadRight(std::string_view s, std::size_t width);

// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);

}  // namespace tidelink::util
