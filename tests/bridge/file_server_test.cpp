// Planning file responses: conditional requests, byte ranges and their errors, without sockets.
#include "bridge/file_server.h"

#include <gtest/gtest.h>

namespace tidelink::bridge {
namespace {

constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::uint64_t kSize = 100;

std::string H(const FilePlan& p, const std::string& name) {
  for (const auto& [k, v] : p.headers)
    if (k == name) return v;
  return "<none>";
}

// The body as (text | [offset,length]) pieces, for comparing plans.
std::string Describe(const FilePlan& p) {
  // File pieces print as [offset+length], so a test sees which bytes would be read without opening
  // a file. Text pieces are appended verbatim; for example, a plan for bytes 0-9 prints [0+10].
  std::string out;
  for (const auto& b : p.body) {
    if (b.file)
      out += "[" + std::to_string(b.offset) + "+" + std::to_string(b.length) + "]";
    else
      out += b.text;
  }
  return out;
}

// Fills in GET when the request has no method. It also fixes the modification time, the content
// type and the multipart boundary "BOUND", so every expectation can spell them out. The size
// defaults to 100 bytes.
FilePlan Plan(FileRequest r, std::uint64_t size = kSize) {
  if (r.method.empty()) r.method = "GET";
  return PlanFileResponse(r, size, kMtime, "image/png", "BOUND");
}

// All three layouts parse to the same instant. Text after a valid date makes the parse fail rather
// than being ignored.
TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHttpDate(kMtime), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(ParseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT"), kMtime);
  EXPECT_EQ(ParseHttpDate("Tuesday, 14-Nov-23 22:13:20 GMT"), kMtime);
  EXPECT_EQ(ParseHttpDate("Tue Nov 14 22:13:20 2023"), kMtime);
  EXPECT_FALSE(ParseHttpDate("yesterday").has_value());
  EXPECT_FALSE(ParseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT trailing").has_value());
}

TEST(PlanFileResponse, WholeFileAndHead) {
  // An empty request is a plain GET: status 200, the whole file as one [0+100] piece, and
  // Accept-Ranges advertising byte ranges.
  auto p = Plan({});
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(H(p, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(H(p, "Content-Type"), "image/png");
  EXPECT_EQ(H(p, "Accept-Ranges"), "bytes");
  EXPECT_EQ(p.content_length, kSize);
  EXPECT_EQ(Describe(p), "[0+100]");

  // HEAD keeps the full response's length but plans no body.
  auto head = Plan({.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_length, kSize);
  EXPECT_TRUE(head.body.empty());

  // Any other method gets the file too.
  EXPECT_EQ(Describe(Plan({.method = "POST"})), "[0+100]");
  // Unknown modification time: no Last-Modified.
  EXPECT_EQ(H(PlanFileResponse({.method = "GET"}, 5, 0, "image/png", "B"), "Last-Modified"),
            "<none>");
}

TEST(PlanFileResponse, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", "[0+10]"},
      {"bytes=90-", 206, "bytes 90-99/100", "[90+10]"},
      {"bytes=-5", 206, "bytes 95-99/100", "[95+5]"},
      {"bytes=-500", 206, "bytes 0-99/100", "[0+100]"},
      {"bytes=95-200", 206, "bytes 95-99/100", "[95+5]"},
      {"bytes= 10 - 19 ,", 206, "bytes 10-19/100", "[10+10]"},
      {"bytes=100-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=100-,200-300", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=200-300,0-0", 206, "bytes 0-0/100", "[0+1]"},  // one range still overlaps
      {"bytes=5-1", 416, "<none>", "invalid range\n"},
      {"bytes=x-1", 416, "<none>", "invalid range\n"},
      {"bytes=--1", 416, "<none>", "invalid range\n"},
      {"bytes=1", 416, "<none>", "invalid range\n"},
      {"items=0-1", 416, "<none>", "invalid range\n"},
      {"bytes=0-99,0-99", 200, "<none>", "[0+100]"},  // more than the file in total: ignored
  };
  for (const auto& c : cases) {
    auto p = Plan({.range = c.range});
    EXPECT_EQ(p.status, c.status) << c.range;
    EXPECT_EQ(H(p, "Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(Describe(p), c.body) << c.range;
    // A 416 replaces the file with a plain-text message, so only then are its type, the missing
    // Last-Modified and its length checked.
    if (c.status == 416) {
      EXPECT_EQ(H(p, "Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_EQ(H(p, "Last-Modified"), "<none>") << c.range;
      // For "invalid range\n" this is 14 bytes.
      EXPECT_EQ(p.content_length, c.body.size()) << c.range;
    }
  }
  // An empty file answers a range request with the (empty) file.
  auto empty = Plan({.range = "bytes=0-10"}, 0);
  // With size zero no range can overlap, yet the answer is 200 rather than 416.
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.content_length, 0u);
}

// Several satisfiable ranges become one multipart body. Each part has its own Content-Range and
// the file's type, parts are separated by --BOUND with CRLF line ends, and the body ends with
// --BOUND--.
TEST(PlanFileResponse, MultipleRangesAreMultipartByteranges) {
  auto p = Plan({.range = "bytes=0-1,-3"});
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(H(p, "Content-Type"), "multipart/byteranges; boundary=BOUND");
  const std::string want =
      "--BOUND\r\nContent-Range: bytes 0-1/100\r\nContent-Type: image/png\r\n\r\n[0+2]"
      "\r\n--BOUND\r\nContent-Range: bytes 97-99/100\r\nContent-Type: image/png\r\n\r\n[97+3]"
      "\r\n--BOUND--\r\n";
  // In the check below, taking the 11 characters of the two [..] markers out of want and adding
  // the 2 + 3 file bytes gives the length actually sent.
  EXPECT_EQ(Describe(p), want);
  // The length counts the file bytes, not their description above.
  EXPECT_EQ(p.content_length, want.size() - std::string("[0+2][97+3]").size() + 5);
}

// If-Modified-Since answers 304 when its date is at or after the file's time, to the second, and
// an unparsable date is ignored. If-Unmodified-Since gives 412 when the file changed after its
// date. Entity-tag conditions can match only "*" because the plan has no tag. If-None-Match "*"
// gives 304 for GET and 412 for POST. If-Range keeps the 206 only for the exact date; any other
// value serves the whole file.
TEST(PlanFileResponse, Preconditions) {
  const std::string at = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    FileRequest req;
    int status;
  } cases[] = {
      {{.if_modified_since = at}, 304},
      {{.if_modified_since = "Wed, 15 Nov 2023 00:00:00 GMT"}, 304},
      {{.if_modified_since = before}, 200},
      {{.if_modified_since = "garbage"}, 200},
      {{.method = "POST", .if_modified_since = at}, 200},  // only GET and HEAD are conditional so
      {{.if_unmodified_since = at}, 200},
      {{.if_unmodified_since = before}, 412},
      {{.if_match = "*", .if_unmodified_since = before}, 200},  // If-Match takes precedence
      {{.if_match = "\"abc\""}, 412},                           // the file has no entity tag
      {{.if_none_match = "*"}, 304},
      {{.method = "POST", .if_none_match = "*"}, 412},
      {{.if_none_match = "\"abc\"", .if_modified_since = at}, 200},  // If-None-Match wins
      {{.if_range = at, .range = "bytes=0-0"}, 206},
      {{.if_range = before, .range = "bytes=0-0"}, 200},
      {{.if_range = "\"abc\"", .range = "bytes=0-0"}, 200},
  };
  for (const auto& c : cases) {
    auto p = Plan(c.req);
    EXPECT_EQ(p.status, c.status) << c.req.method << " ims=" << c.req.if_modified_since.value_or("")
                                  << " ius=" << c.req.if_unmodified_since.value_or("")
                                  << " im=" << c.req.if_match.value_or("")
                                  << " inm=" << c.req.if_none_match.value_or("")
                                  << " ir=" << c.req.if_range.value_or("");
    // A 304 keeps Last-Modified but has no length, body or content type.
    if (c.status == 304) {
      EXPECT_FALSE(p.has_content_length);
      EXPECT_TRUE(p.body.empty());
      EXPECT_EQ(H(p, "Content-Type"), "<none>");
      EXPECT_EQ(H(p, "Last-Modified"), at);
    }
    // A failed precondition plans no body at all.
    if (c.status == 412) EXPECT_TRUE(p.body.empty());
  }
}

// Only the last path component's extension counts, compared without case; a dot in a directory
// name yields the empty string.
TEST(MediaContentType, ByExtension) {
  EXPECT_EQ(MediaContentType("/a/b.PNG"), "image/png");
  EXPECT_EQ(MediaContentType("/a/b.jpeg"), "image/jpeg");
  EXPECT_EQ(MediaContentType("/a/b.mov"), "video/quicktime");
  EXPECT_EQ(MediaContentType("/a/b.webm"), "video/webm");
  EXPECT_EQ(MediaContentType("/a.png/b"), "");
}

}  // namespace
}  // namespace tidelink::bridge
