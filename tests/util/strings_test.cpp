/*
 * Unit tests for the UTF-8-aware string helpers in util/strings.h: white-space trimming,
 * splitting, rune counting and prefixes, padding, hex encoding, and single-rune decoding and
 * appending. Most tests mix valid text with invalid or truncated bytes, which the counting, prefix
 * and splitting helpers treat as one-byte runes.
 */
#include "util/strings.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tidelink::util {
namespace {

using namespace std::string_view_literals;

TEST(TrimSpace, AsciiUnicodeAndInvalidBytes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {""sv, ""sv},
      {" \t\n\v\f\r "sv, ""sv},
      {"  a b  "sv, "a b"sv},
      {"\r\nx\r\n"sv, "x"sv},
      // U+00A0, U+3000 leading; U+2028, U+0085, U+205F trailing.
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xc2\x85\xe2\x81\x9f"sv, "x"sv},
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xaf"sv, "x"sv},  // U+2000, U+200A, U+202F
      {"\xe2\x80\x8bx"sv, "\xe2\x80\x8bx"sv},              // U+200B is not white space
      {" \xffx "sv, "\xffx"sv},                            // an invalid byte stops the trim
      {" \xc2"sv, "\xc2"sv},                               // truncated U+00A0
      {"x\xa0"sv, "x\xa0"sv},                              // lone byte A0, not U+00A0
      {"x\xe2\x80\x80\x80"sv, "x\xe2\x80\x80\x80"sv},      // U+2000 then a stray byte
      {"x\x80\xe3\x80\x80"sv, "x\x80"sv},
  };
  // Streaming the input with each failure names the case that broke, since one loop runs every
  // row.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << std::string(c.in);
}

TEST(Split, GoSemantics) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,b,c", ","), (V{"a", "b", "c"}));
  // An empty input still yields one empty element, unlike the empty-separator case below, which
  // yields none.
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split(",a,", ","), (V{"", "a", ""}));
  // Matches are taken left to right without overlap, so "---" consumes the first "--" and leaves
  // "-c".
  EXPECT_EQ(Split("a--b---c", "--"), (V{"a", "b", "-c"}));
  EXPECT_EQ(Split("abc", ";"), (V{"abc"}));
  // An empty separator splits into runes, one element per invalid byte.
  EXPECT_EQ(Split("", ""), V{});
  EXPECT_EQ(Split("aé\xff😀\xe2\x82", ""), (V{"a", "é", "\xff", "😀", "\xe2", "\x82"}));
}

TEST(Runes, CountAndPrefixWithInvalidBytes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("é…😀"), 3u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);       // truncated: each byte counts
  EXPECT_EQ(RuneCount("\xed\xa0\x80"), 3u);   // encoded surrogate
  EXPECT_EQ(RuneCount("a\xe2\x82\xac"), 2u);  // a€

  EXPECT_EQ(FirstRunes("héllo", 2), "hé");
  EXPECT_EQ(FirstRunes("😀😀", 1), "😀");
  EXPECT_EQ(FirstRunes("ab", 5), "ab");
  EXPECT_EQ(FirstRunes("abc", 0), "");
  // Each invalid or truncated byte counts as one rune, so three runes here are exactly the first
  // three bytes.
  EXPECT_EQ(FirstRunes("\xe2\x82\xffxy", 3), "\xe2\x82\xff");
}

TEST(PadRight, CountsRunesNotBytes) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("é", 3), "é  ");
  EXPECT_EQ(PadRight("日本", 3), "日本 ");
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
  // The invalid byte counts as one rune, so one space reaches width 2.
  EXPECT_EQ(PadRight("\xff", 2), "\xff ");
}

TEST(HexLower, AllByteValues) {
  EXPECT_EQ(HexLower(""), "");
  // The sv literal keeps the embedded NUL that a plain C string would end at; six bytes yield
  // twelve lowercase digits.
  EXPECT_EQ(HexLower("\x00\x0f\x10\xab\xffZ"sv), "000f10abff5a");
}

TEST(Utf8, DecodeAndAppend) {
  EXPECT_EQ(DecodeRune("").width, 0u);
  const auto euro = DecodeRune("\xe2\x82\xac!");
  EXPECT_EQ(euro.rune, U'€');
  EXPECT_EQ(euro.width, 3u);
  // Decoding rejects this sequence and consumes one byte, so a caller always advances.
  const auto bad = DecodeRune("\xf4\x90\x80\x80");
  EXPECT_EQ(bad.rune, kRuneError);
  EXPECT_EQ(bad.width, 1u);

  std::string out;
  // The last two values cannot be encoded, and each appends the same three-byte sequence.
  for (char32_t r : {U'A', U'é', U'€', U'😀', char32_t{0xD800}, char32_t{0x110000}})
    AppendRune(out, r);
  EXPECT_EQ(out, "Aé€😀\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace tidelink::util
