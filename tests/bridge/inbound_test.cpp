/*
 * Checks decodeInbound, which turns one JSON text frame into an Inbound record or refuses it.
 * Whole records are compared with operator== against one built field by field, so any field
 * decoded differently shows up as a mismatch. The refusal list covers syntax errors, trailing data
 * and known fields of the wrong JSON type, each rejecting the whole frame. The rule cases pin down
 * case-insensitive member names, duplicates, null, the int64 bounds of limit, and the repair of
 * bad escapes and UTF-8.
 */
#include "bridge/inbound.h"

#include <gtest/gtest.h>

namespace tidelink::bridge {
namespace {

// Camel-case members such as threadId and pushToken land in thread_id and push_token, and limit is
// read as an integer.
TEST(DecodeInbound, FillsEveryField) {
  const auto m = decodeInbound(R"({"type":"prompt","threadId":"th","turnId":"tu","text":"hi",
    "images":["a.png","b.png"],"cwd":"/w","id":"ap","decision":"accept","pushToken":"pt",
    "platform":"ios","effort":"high","model":"m","speed":"fast","approval":"never","limit":7})");
  ASSERT_TRUE(m);
  Inbound want;
  want.type = "prompt";
  want.thread_id = "th";
  want.turn_id = "tu";
  want.text = "hi";
  want.images = {"a.png", "b.png"};
  want.cwd = "/w";
  want.id = "ap";
  want.decision = "accept";
  want.push_token = "pt";
  want.platform = "ios";
  want.effort = "high";
  want.model = "m";
  want.speed = "fast";
  want.approval = "never";
  want.limit = 7;
  EXPECT_EQ(*m, want);
}

// Unknown members may hold anything, but a known member of the wrong JSON type refuses the frame.
// limit takes only an integer literal within int64, so 1.0, 1e2 and values one past either end are
// refused.
TEST(DecodeInbound, RefusesUndecodableFrames) {
  const char* frames[] = {
      // not one JSON object
      "",
      "[]",
      R"(["type"])",
      "5",
      R"("read")",
      "true",
      R"({"type":"list"} {})",
      R"({"type":"list"}x)",
      R"({"type":"list",})",
      R"({"type":"list")",
      R"({type:"list"})",
      "{\"text\":\"a\x01\"}",
      R"({"text":"\q"})",
      R"({"text":"\u12"})",
      // text fields given another type
      R"({"type":1})",
      R"({"threadId":true})",
      R"({"text":{}})",
      R"({"cwd":["x"]})",
      R"({"TYPE":false})",
      // images
      R"({"images":"a.png"})",
      R"({"images":[1]})",
      R"({"images":["a",{}]})",
      R"({"images":[["a"]]})",
      R"({"images":{}})",
      // limit
      R"({"limit":"5"})",
      R"({"limit":1.0})",
      R"({"limit":1e2})",
      R"({"limit":true})",
      R"({"limit":9223372036854775808})",
      R"({"limit":-9223372036854775809})",
      R"({"limit":[1]})",
  };
  for (const char* f : frames) EXPECT_FALSE(decodeInbound(f)) << f;
}

TEST(DecodeInbound, FollowsGoDecodingRules) {
  struct Case {
    const char* frame;
    Inbound (*want)();
  };
  // A top-level null decodes to an empty record. Member names match without regard to case, the
  // last duplicate wins, and -0 stores zero, leaving limit equal to its default.
  const Case cases[] = {
      {"null", [] { return Inbound{}; }},
      {" \n{}\t", [] { return Inbound{}; }},
      {R"({"Type":"list","THREADID":"a","pushtoken":"p","LiMiT":-0})",
       [] {
         Inbound m;
         m.type = "list";
         m.thread_id = "a";
         m.push_token = "p";
         return m;
       }},
      // Unicode case folding: KELVIN SIGN matches k, LONG S matches s.
      {"{\"pushTo\xE2\x84\xAA"
       "en\":\"p\",\"\xC5\xBFpeed\":\"f\"}",
       [] {
         Inbound m;
         m.push_token = "p";
         m.speed = "f";
         return m;
       }},
      {R"({"type":"a","type":"b","Type":"c"})",
       [] {
         Inbound m;
         m.type = "c";
         return m;
       }},
      {R"({"unknown":{"type":[1,{"x":null}]},"x":1.5e999,"type":"read","other":[true]})",
       [] {
         Inbound m;
         m.type = "read";
         return m;
       }},
      // null leaves a text or limit as it was but clears images
      {R"({"text":"keep","text":null,"limit":3,"limit":null,"images":["a"],"images":null})",
       [] {
         Inbound m;
         m.text = "keep";
         m.limit = 3;
         return m;
       }},
      {R"({"images":["a","b"],"images":[null,"c"],"limit":-9223372036854775808})",
       [] {
         Inbound m;
         // A null element inside images becomes an empty string rather than refusing the frame,
         // and the second images member replaces the first.
         m.images = {"", "c"};
         m.limit = INT64_MIN;
         return m;
       }},
      {R"({"limit":9223372036854775807,"images":[]})",
       [] {
         Inbound m;
         // An empty images array equals the default, so only the limit differs.
         m.limit = INT64_MAX;
         return m;
       }},
      // escapes, including in member names
      {R"({"\u0074ext":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       [] {
         Inbound m;
         m.text = "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80";
         return m;
       }},
      // broken surrogates become U+FFFD; what follows a broken pair is decoded on its own
      {R"({"text":"\ud83d|\ude00|\ud83d\u0041|\ud83d\ud83d\ude00"})",
       [] {
         // The four pieces are a lone high surrogate, a lone low one, a high one followed by A,
         // and two highs before a low, where only the second high pairs.
         Inbound m;
         m.text =
             "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"
             "A|\xEF\xBF\xBD\xF0\x9F\x98\x80";
         return m;
       }},
      // every byte of invalid UTF-8 becomes U+FFFD; valid multi-byte text is kept
      {"{\"text\":\"a\xFF\xC3\xA9\xE2\x82z\xED\xA0\x80\xC0\xAF\"}",
       [] {
         Inbound m;
         // One replacement stands for each rejected byte: one after a, two before z and five at
         // the end.
         m.text =
             "a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBDz"
             "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
         return m;
       }},
  };
  for (const auto& c : cases) {
    const auto got = decodeInbound(c.frame);
    ASSERT_TRUE(got) << c.frame;
    EXPECT_EQ(*got, c.want()) << c.frame;
  }
}

}  // namespace
}  // namespace tidelink::bridge
