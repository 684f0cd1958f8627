#include "util/quote.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tidelink::util {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
  std::string_view in;
  std::string_view want;  // what Go's strconv.Quote returns
};

// Adjacent literals keep a hex escape from swallowing the letters after it.
const QuoteCase kQuoteCases[] = {
    {""sv, R"("")"},
    {"plain text 123"sv, R"("plain text 123")"},
    {R"(say "hi" \ bye)"sv, R"("say \"hi\" \\ bye")"},
    {"it's"sv, R"("it's")"},
    {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"},
    {"\x00\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"},
    // Printable runes pass through: accents, punctuation, CJK, emoji, combining marks,
    // variation selectors, a correctly encoded U+FFFD, and U+31350 (new in Unicode 15.0).
    {"é … — 日本語 😀"sv, R"("é … — 日本語 😀")"},
    {"e\xcc\x81 \xe2\x9d\xa4\xef\xb8\x8f \xef\xbf\xbd \xf0\xb1\x8d\x90"sv,
     "\"e\xcc\x81 \xe2\x9d\xa4\xef\xb8\x8f \xef\xbf\xbd \xf0\xb1\x8d\x90\""sv},
    // Bytes that are not valid UTF-8, one \x escape each.
    {"\xff"sv, R"("\xff")"},
    {"\x80"sv, R"("\x80")"},
    {"\xc0\xaf"sv, R"("\xc0\xaf")"},                  // overlong '/'
    {"\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"},          // overlong, three bytes
    {"\xf0\x80\x80\xaf"sv, R"("\xf0\x80\x80\xaf")"},  // overlong, four bytes
    {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"},          // U+D800
    {"\xed\xbf\xbf"sv, R"("\xed\xbf\xbf")"},          // U+DFFF
    {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"},  // U+110000
    {"\xf5\x80\x80\x80"sv, R"("\xf5\x80\x80\x80")"},
    {"\xe2\x82"
     "A"sv,
     R"("\xe2\x82A")"},                            // truncated, then ASCII
    {"ok\xf0\x9f\x98"sv, R"("ok\xf0\x9f\x98")"},   // truncated at the end
    {"\xe2\x82\xe2\x82\xac"sv, R"("\xe2\x82€")"},  // truncated, then a whole euro sign
    // Non-printable runes: \u with four hex digits.
    {"\xc2\x80\xc2\x85\xc2\x9f"sv, R"("\u0080\u0085\u009f")"},  // C1 controls
    {"\xc2\xa0|\xc2\xad"sv, R"("\u00a0|\u00ad")"},              // no-break space, soft hyphen
    {"\xcd\xb8"sv, R"("\u0378")"},                              // unassigned
    {"\xd8\x9c"sv, R"("\u061c")"},                              // Arabic letter mark
    {"\xe1\x9a\x80\xe2\x80\x83\xe3\x80\x80"sv, R"("\u1680\u2003\u3000")"},  // spaces
    {"\xe2\x80\x8b\xe2\x80\x8f"sv, R"("\u200b\u200f")"},
    {"\xe2\x80\xa8\xe2\x80\xa9"sv, R"("\u2028\u2029")"},
    {"\xe2\x80\xaa\xe2\x80\xae"sv, R"("\u202a\u202e")"},
    {"\xe2\x81\xa0\xe2\x81\xa4"sv, R"("\u2060\u2064")"},
    {"\xee\x80\x80\xef\xa3\xbf"sv, R"("\ue000\uf8ff")"},  // private use
    {"\xef\xb7\x90"sv, R"("\ufdd0")"},                    // noncharacter
    {"\xef\xbb\xbf"sv, R"("\ufeff")"},                    // byte-order mark
    {"\xef\xbf\xbe\xef\xbf\xbf"sv, R"("\ufffe\uffff")"},
    // A zero-width joiner inside an emoji sequence is escaped, the emoji are not.
    {"👨\xe2\x80\x8d👩"sv, R"("👨\u200d👩")"},
    // Above U+FFFF: \U with eight hex digits.
    {"\xf0\x9f\xbf\xbe"sv, R"("\U0001fffe")"},
    {"\xf1\x90\x80\x80"sv, R"("\U00050000")"},  // unassigned plane
    {"\xf3\xa0\x80\x81"sv, R"("\U000e0001")"},  // language tag
    {"\xf3\xb0\x80\x80"sv, R"("\U000f0000")"},  // private use plane
    {"\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"},
};

TEST(GoQuote, MatchesGoStrconvQuote) {
  for (const auto& c : kQuoteCases) {
    EXPECT_EQ(GoQuote(c.in), c.want) << "input bytes: " << std::string(c.in);
  }
}

TEST(IsPrint, RangeEdges) {
  // Printable and non-printable neighbours at the edges of the ranges that matter.
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_TRUE(IsPrint(0xAC));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_TRUE(IsPrint(0xAE));
  EXPECT_TRUE(IsPrint(0x377));
  EXPECT_FALSE(IsPrint(0x378));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0xDFFF));
  EXPECT_FALSE(IsPrint(0xF8FF));
  EXPECT_TRUE(IsPrint(0xF900));
  EXPECT_TRUE(IsPrint(0xFFFD));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_TRUE(IsPrint(0xE0100));  // variation selector supplement (a mark)
  EXPECT_FALSE(IsPrint(0x10FFFF));
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace tidelink::util
