/*
 * Tests the bridge's thread-document helpers. tailThread cuts a document to its last limit turns
 * and reports whether it cut and how many turns there were; it splices the original bytes rather
 * than re-serialising them. cutThread reports the same cut but leaves its document empty when
 * nothing changes. threadStats counts turns and item types in a fixed order at any nesting depth.
 * readThread pairs a cut with the stats of the document actually sent. TurnIds re-parses outputs
 * with Boost.JSON, so any spliced result must also be valid JSON.
 */
#include "bridge/thread_doc.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace tidelink::bridge {
namespace {

// {"thread":{"id":"t1","turns":[{"id":"turn-0"},...]},"meta":1}
std::string ThreadDoc(int turns) {
  std::string s = R"({"thread":{"id":"t1","turns":[)";
  for (int i = 0; i < turns; ++i) {
    if (i > 0) s += ",";
    // Ids count from 0, so the last turn of ThreadDoc(n) is turn-(n-1).
    s += R"({"id":"turn-)" + std::to_string(i) + R"("})";
  }
  return s + R"(]},"meta":1})";
}

// The ids of the turns of a document that must be valid JSON.
std::vector<std::string> TurnIds(const std::string& doc, bool top_level = false) {
  // boost::json::parse throws on invalid input, so a splice that breaks the JSON fails the calling
  // test.
  const boost::json::value v = boost::json::parse(doc);
  const auto& turns = top_level ? v.at("turns") : v.at("thread").at("turns");
  std::vector<std::string> ids;
  for (const auto& t : turns.as_array()) ids.emplace_back(t.at("id").as_string());
  return ids;
}

TEST(TailThread, KeepsTheLastTurnsOfTheThread) {
  // With ten turns and a limit of 3, turn-7 to turn-9 remain, and the bytes outside the turn list,
  // such as "meta":1, are left as they were.
  const TailResult r = tailThread(ThreadDoc(10), 3);
  EXPECT_TRUE(r.cut);
  EXPECT_EQ(r.total, 10);
  EXPECT_EQ(r.doc,
            R"({"thread":{"id":"t1","turns":[{"id":"turn-7"},{"id":"turn-8"},{"id":"turn-9"}]},)"
            R"("meta":1})");
}

TEST(TailThread, LeavesTheBytesAloneWhenNothingIsCut) {
  const std::string doc = ThreadDoc(10);
  // A limit of 10 equals the count and 20 exceeds it, so neither cuts. A limit of 0 cuts nothing
  // either and does not even count the turns, which is why total is 0 then.
  for (const int64_t limit : {10, 20, 0}) {
    const TailResult r = tailThread(doc, limit);
    EXPECT_FALSE(r.cut) << limit;
    EXPECT_EQ(r.doc, doc) << limit;
    EXPECT_EQ(r.total, limit == 0 ? 0 : 10) << limit;
    const TailCut c = cutThread(doc, limit);
    EXPECT_FALSE(c.cut);
    EXPECT_TRUE(c.doc.empty()) << "an unchanged document is not copied";
  }
}

TEST(TailThread, NegativeLimitDoesNotReadTheDocument) {
  // A negative limit returns the input as given, with total 0, even when it is not JSON.
  const TailResult r = tailThread("not json at all", -1);
  EXPECT_FALSE(r.cut);
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(r.doc, "not json at all");
}

TEST(TailThread, FindsTheTurnList) {
  struct Case {
    const char* name;
    std::string doc;
    bool top_level;  // where the kept turns are expected
    int64_t total;
    const char* kept;
  };
  // Turns fall back to the top level when "thread" is missing, has no "turns", or is not an
  // object. With duplicate keys, the last one wins: in the "last duplicate thread wins" case, the
  // second thread holds c, d, e, so total is 3 and only e remains.
  const Case cases[] = {
      {"top-level turns", R"({"id":"x","turns":[{"id":"a"},{"id":"b"},{"id":"c"}]})", true, 3, "c"},
      {"thread without turns", R"({"thread":{"id":"x"},"turns":[{"id":"a"},{"id":"b"}]})", true, 2,
       "b"},
      {"thread not an object", R"({"thread":"x","turns":[{"id":"a"},{"id":"b"}]})", true, 2, "b"},
      {"last duplicate thread wins",
       R"({"thread":{"turns":[{"id":"a"},{"id":"b"}]},"thread":{"turns":[{"id":"c"},{"id":"d"},)"
       R"({"id":"e"}]}})",
       false, 3, "e"},
      {"last duplicate turns wins", R"({"turns":[{"id":"a"}],"turns":[{"id":"b"},{"id":"c"}]})",
       true, 2, "c"},
  };
  for (const auto& c : cases) {
    const TailResult r = tailThread(c.doc, 1);
    EXPECT_TRUE(r.cut) << c.name;
    EXPECT_EQ(r.total, c.total) << c.name;
    const auto ids = TurnIds(r.doc, c.top_level);
    ASSERT_EQ(ids.size(), 1u) << c.name;
    EXPECT_EQ(ids[0], c.kept) << c.name;
  }
}

TEST(TailThread, UncuttableDocumentsComeBackUnchanged) {
  const char* docs[] = {
      R"({"thread":{"turns":null},"turns":[1,2,3]})",  // the thread's turns win, and are no list
      R"({"turns":null})",
      R"({"thread":{"turns":{"0":1}}})",
      R"([{"turns":[1,2,3]}])",  // not an object
      R"({"turns":[1,2,3]} x)",  // trailing garbage
      R"({"turns":[1,2,3],})",   // bad syntax
      R"({"turns":[1,2,3])",     // truncated
      "",
  };
  for (const char* d : docs) {
    const TailResult r = tailThread(d, 1);
    EXPECT_FALSE(r.cut) << d;
    EXPECT_EQ(r.total, 0) << d;
    EXPECT_EQ(r.doc, d);
  }
}

TEST(TailThread, SplicesWithoutTouchingOtherBytes) {
  // The input mixes huge and out-of-range numbers, escapes, odd spacing and -0.0. The expected
  // output keeps all of it and each kept turn's own bytes. Only the inside of the turn list is
  // rewritten, to "[t1,t2]" joined by a bare comma, with no spacing at the brackets.
  const std::string doc =
      "{ \"z\" : 12345678901234567890, \"a\":1e400,\n"
      "  \"thread\": {\"name\":\"caf\\u00e9\", \"turns\" : [ {\"id\":\"t0\"} ,\n"
      "   {\"id\":\"t1\", \"n\": 1.50} , {\"id\":\"t2\",\"s\":\"\\ud83d\\ude00 \\\"q\\\"\"}\n"
      "  ] , \"b\": [1, 2]}, \"y\": -0.0 }";
  const TailResult r = tailThread(doc, 2);
  ASSERT_TRUE(r.cut);
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.doc,
            "{ \"z\" : 12345678901234567890, \"a\":1e400,\n"
            "  \"thread\": {\"name\":\"caf\\u00e9\", \"turns\" : [{\"id\":\"t1\", \"n\": 1.50},"
            "{\"id\":\"t2\",\"s\":\"\\ud83d\\ude00 \\\"q\\\"\"}] , \"b\": [1, 2]}, \"y\": -0.0 }");
  // Still a document a strict decoder accepts (1e400 aside, which it rejects as out of range).
  std::string decodable = r.doc;
  decodable.replace(decodable.find("1e400"), 5, "1e300");
  EXPECT_EQ(TurnIds(decodable), (std::vector<std::string>{"t1", "t2"}));
}

TEST(TailThread, HandlesManyTurns) {
  const std::string doc = ThreadDoc(5000);
  // Keeping 2500 of 5000 turns means turn-2500 to turn-4999 remain, in order.
  const TailResult r = tailThread(doc, 2500);
  ASSERT_TRUE(r.cut);
  EXPECT_EQ(r.total, 5000);
  const auto ids = TurnIds(r.doc);
  ASSERT_EQ(ids.size(), 2500u);
  EXPECT_EQ(ids.front(), "turn-2500");
  EXPECT_EQ(ids.back(), "turn-4999");
}

TEST(ThreadStats, CountsItemTypesInFixedOrder) {
  // The summary orders types by a fixed list, not by where they appear in the document. "other" is
  // not in that list and is left out.
  const ThreadStats s = threadStats(R"({"thread":{"turns":[
    {"items":[{"type":"reasoning"},{"type":"userMessage"},{"type":"agentMessage"}]},
    {"items":[{"type":"userMessage"},{"type":"agentMessage"},{"type":"other"}]}]}})");
  EXPECT_EQ(s.summary, "userMessage=2,agentMessage=2,reasoning=1");
  EXPECT_EQ(s.turns, 2);
}

TEST(ThreadStats, CountsNestedItemsAndAllSevenTypes) {
  const ThreadStats s = threadStats(R"({"turns":[{"items":[
    {"type":"update"},{"type":"commandExecution"},{"type":"reasoning"},
    {"type":"fileChange","changes":[{"kind":{"type":"update"}}]},
    {"type":"userMessage","content":[{"type":"localImage"}]},
    {"type":"agentMessage"},{"type":"us\u0065rMessage"},{"type":7},{"type":"x","type":"update"}]}]})");
  EXPECT_EQ(s.summary,
            "userMessage=2,agentMessage=1,localImage=1,fileChange=1,reasoning=1,"
            "commandExecution=1,update=3");
  EXPECT_EQ(s.turns, 1);
}

// An object nested inside `arrays` arrays: the object sits at that depth.
std::string AtDepth(int arrays, const std::string& object) {
  // AtDepth(2, "{}") gives "[[{}]]", so the object is the element at that depth.
  return std::string(static_cast<std::size_t>(arrays), '[') + object +
         std::string(static_cast<std::size_t>(arrays), ']');
}

TEST(ThreadStats, StopsBelowDepthEight) {
  // An object inside 8 arrays is still counted for both types and turns, but inside 9 it is
  // skipped.
  EXPECT_EQ(threadStats(AtDepth(8, R"({"type":"agentMessage"})")).summary, "agentMessage=1");
  EXPECT_EQ(threadStats(AtDepth(9, R"({"type":"agentMessage"})")).summary, "none");
  EXPECT_EQ(threadStats(AtDepth(8, R"({"turns":[1,2]})")).turns, 2);
  EXPECT_EQ(threadStats(AtDepth(9, R"({"turns":[1,2]})")).turns, 0);
  // Below the cut-off the document must still be valid.
  EXPECT_EQ(threadStats(AtDepth(12, R"({"turns":[1,2})")).summary, "unparseable");
}

TEST(ThreadStats, TakesTheFirstNonEmptyTurnsInDocumentOrder) {
  struct Case {
    const char* doc;
    int64_t turns;
  };
  // An object's own "turns" is considered before those of objects it holds, even when they come
  // later in the text. An empty list is passed over. A later duplicate key that is not a list, or
  // any non-list value, gives 0.
  const Case cases[] = {
      {R"({"a":{"turns":[1]},"turns":[1,2]})", 2},   // an object before what it holds
      {R"({"turns":[],"a":{"turns":[1,2,3]}})", 3},  // an empty list does not count
      {R"({"a":{"turns":[1]},"b":{"turns":[1,2]}})", 1},
      {R"({"turns":[1,2],"turns":"x"})", 0},  // the last duplicate is no list
      {R"({"turns":5})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(threadStats(c.doc).turns, c.turns) << c.doc;
}

TEST(ThreadStats, ReportsNoneAndUnparseable) {
  // A valid document with no known item types reports "none", even a bare number.
  EXPECT_EQ(threadStats(R"({"thread":{"turns":[]}})").summary, "none");
  EXPECT_EQ(threadStats("42").summary, "none");
  // Each input breaks strict JSON: empty, unclosed, an extra brace, a leading zero, a bad escape,
  // a misspelt literal, a raw control character in a string, and single quotes. Each gives
  // "unparseable" with 0 turns.
  for (const char* bad : {"", "{", R"({"a":1}})", R"({"a":01})", R"(["\x"])", "[tru]",
                          "{\"a\":\"\x01\"}", R"({'a':1})"}) {
    const ThreadStats s = threadStats(bad);
    EXPECT_EQ(s.summary, "unparseable") << bad;
    EXPECT_EQ(s.turns, 0);
  }
}

TEST(ThreadStats, RefusesNestingBeyondTenThousand) {
  // Nesting of 10000 arrays is parsed (and has no types, so "none"), while 10001 is refused as
  // unparseable.
  EXPECT_EQ(threadStats(AtDepth(10000, "1")).summary, "none");
  EXPECT_EQ(threadStats(AtDepth(10001, "1")).summary, "unparseable");
}

TEST(ReadThread, SummarisesTheDocumentSent) {
  const std::string doc = R"({"thread":{"turns":[)"
                          R"({"items":[{"type":"userMessage"},{"type":"reasoning"}]},)"
                          R"({"items":[{"type":"userMessage"},{"type":"agentMessage"}]},)"
                          R"({"items":[{"type":"agentMessage"}]}]}})";
  // Cut to 2 of the 3 turns, the stats cover only what is sent: the first turn's userMessage and
  // reasoning drop out, leaving userMessage=1,agentMessage=2.
  const ThreadRead cut = readThread(doc, 2);
  EXPECT_TRUE(cut.tail.cut);
  EXPECT_EQ(cut.tail.total, 3);
  EXPECT_EQ(cut.tail.doc, tailThread(doc, 2).doc);
  EXPECT_EQ(cut.stats.turns, 2);
  EXPECT_EQ(cut.stats.summary, "userMessage=1,agentMessage=2");

  // When nothing is cut, the tail's document stays empty, as with cutThread, and the stats cover
  // all three turns.
  for (const int64_t limit : {0, 3}) {
    const ThreadRead whole = readThread(doc, limit);
    EXPECT_FALSE(whole.tail.cut);
    EXPECT_TRUE(whole.tail.doc.empty());
    EXPECT_EQ(whole.tail.total, limit == 0 ? 0 : 3);
    EXPECT_EQ(whole.stats.turns, 3);
    EXPECT_EQ(whole.stats.summary, "userMessage=2,agentMessage=2,reasoning=1");
  }

  // An invalid document is neither cut nor summarised; its summary is "unparseable".
  const ThreadRead bad = readThread("{]", 2);
  EXPECT_FALSE(bad.tail.cut);
  EXPECT_EQ(bad.stats.summary, "unparseable");
}

}  // namespace
}  // namespace tidelink::bridge
