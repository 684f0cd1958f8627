#include "bridge/json_scan.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tidelink::bridge::json {
namespace {

// Byte-by-byte reference: where the string body at s[0..] ends, or npos when it is malformed.
std::size_t ReferenceEnd(const std::string& s, bool& escaped) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i;
    if (c < 0x20) return std::string::npos;
    if (c != '\\') continue;
    escaped = true;
    if (i + 1 >= s.size()) return std::string::npos;
    const char e = s[i + 1];
    if (e == 'u') {
      if (i + 6 > s.size() || !hex(s[i + 2]) || !hex(s[i + 3]) || !hex(s[i + 4]) || !hex(s[i + 5]))
        return std::string::npos;
      i += 5;
    } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      ++i;
    } else {
      return std::string::npos;
    }
  }
  return std::string::npos;
}

// Random bodies dense in backslashes, quotes and \u escapes, long enough to cross several
// 64-byte blocks, compared with the reference on every scanner variant.
TEST(ScanString, AgreesWithByteByByteReference) {
  std::mt19937 rng(12345);
  const std::string alphabet[] = {"a",       "\"",      "\\",   "\\\\",     "\\\"", "\\u",
                                  "\\u00e9", "\\uD83D", "0",    "F",        "g",    "n",
                                  "u",       "/",       "\x01", "\xC3\xA9", " ",    "\x7F"};
  const auto variants = {&ScanStringLong, &ScanStringLongPortable};
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    const int pieces = static_cast<int>(rng() % 90);
    for (int i = 0; i < pieces; ++i) {
      // mostly plain text, so that many bodies reach a closing quote far away
      const auto pick = rng() % 40;
      body += pick < static_cast<unsigned>(std::size(alphabet)) ? alphabet[pick] : "x";
    }
    bool ref_escaped = false;
    const std::size_t want = ReferenceEnd(body, ref_escaped);
    for (const auto scan : variants) {
      bool escaped = false;
      const char* got = scan(body.data(), body.data() + body.size(), escaped);
      const std::size_t at =
          got == nullptr ? std::string::npos : static_cast<std::size_t>(got - body.data());
      ASSERT_EQ(at, want) << body;
      if (want != std::string::npos) {
        ASSERT_EQ(escaped, ref_escaped) << body;
      }
    }
    bool escaped = false;
    const char* got = ScanString(body.data(), body.data() + body.size(), escaped);
    ASSERT_EQ(got == nullptr ? std::string::npos : static_cast<std::size_t>(got - body.data()),
              want)
        << body;
  }
}

std::string Replacements(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
  return s;
}

TEST(Unescape, DecodesAsGoDoes) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {R"(a\"\\\/\b\f\n\r\t)", "a\"\\/\b\f\n\r\t"},
      {R"(\u00e9\u20AC\ud83d\ude00)", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", Replacements(2)},
      {R"(\ud83d\n)", Replacements(1) + "\n"},
      // a 4-byte rune kept; above U+10FFFF and an overlong form: every byte replaced
      {"\xF0\x9F\x98\x80\xF4\x90\x80\x80\xE0\x80\xAF", "\xF0\x9F\x98\x80" + Replacements(7)},
  };
  for (const auto& c : cases) {
    std::string out;
    Unescape(c.raw, out);
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace tidelink::bridge::json
