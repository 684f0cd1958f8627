/*
 * Tests JSON helpers: JsonQuote's escaping, ForEachMember walking the members of a top-level
 * object as raw text, key unescaping and comparison, and JsonValidator accepting exactly one
 * value.
 */
#include "util/json_raw.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tidelink::util {
namespace {

TEST(JsonQuote, EscapesWhatMustNotAppearRaw) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"é—\xF0\x9F\x98\x80", "\"é—\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFF\xC3(", R"("bad\ufffd\ufffd(")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

// Keys come back still escaped, and values keep their exact bytes, inner spaces included. A
// top-level array makes ForEachMember return false, and KeyEquals ignores letter case but nothing
// else.
TEST(ForEachMember, GivesRawKeysAndExactValueBytes) {
  std::vector<std::pair<std::string, std::string>> got;
  ASSERT_TRUE(ForEachMember(R"( {"a": {"x": "}\"{"}, "b\"q" :[1, 2.50e3] ,"c":null} )",
                            [&](std::string_view k, std::string_view v) { got.emplace_back(k, v); }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"a", R"({"x": "}\"{"})"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"b\\\"q", "[1, 2.50e3]"}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"c", "null"}));
  EXPECT_FALSE(ForEachMember("[1]", [](std::string_view, std::string_view) {}));
  EXPECT_EQ(UnescapeKey(R"(t\u00e9\ud83d\ude00\n)"), "t\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_TRUE(KeyEquals("threadId", "THREADID"));
  EXPECT_FALSE(KeyEquals("threadId", "thread_id"));
}

TEST(JsonValidator, AcceptsOneValueOnly) {
  JsonValidator v;
  for (const char* ok : {R"({"a":[1,2,{"b":null}]})", " 12 ", R"("x")"}) EXPECT_TRUE(v.Valid(ok)) << ok;
  // Trailing text, single quotes, a leading zero and empty input are each rejected.
  for (const char* bad : {"{", R"({"a":1} x)", "{'a':1}", "", R"({"a":01})"}) EXPECT_FALSE(v.Valid(bad)) << bad;
}

}  // namespace
}  // namespace tidelink::util
