// Serving one file over HTTP the way a careful file server does, without sockets: the response
// is planned from the request's method and headers and the file's size and modification time
// (Content-Type by extension, Last-Modified, If-Match / If-Unmodified-Since / If-None-Match /
// If-Modified-Since / If-Range, single and multiple byte ranges), and the caller streams the
// planned body from the open file.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidelink::bridge {

// What the plan needs of the request.
struct FileRequest {
  std::string method;  // "GET", "HEAD", or any other (the body is sent for all but HEAD)
  std::optional<std::string> if_match, if_unmodified_since, if_none_match, if_modified_since,
      if_range, range;
};

// One stretch of the body: literal text (multipart framing) or bytes of the file.
struct BodyPart {
  std::string text;   // used when length == 0 and the part is not a file range
  bool file = false;  // a file range: offset and length
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct FilePlan {
  int status = 200;                                          // 200, 206, 304, 412 or 416
  std::vector<std::pair<std::string, std::string>> headers;  // in writing order
  std::vector<BodyPart> body;        // empty for HEAD and for bodiless answers
  std::uint64_t content_length = 0;  // the sum of the body parts (also for HEAD)
  bool has_content_length = true;    // false for 304
};

// The Content-Type for the extension of path ("image/png", "video/mp4", ...); "" when unknown.
std::string MediaContentType(std::string_view path);

// HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") of a time; ParseHttpDate reads that form and the
// obsolete RFC 850 and asctime forms.
std::string FormatHttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view s);

// Plans the response for a file of `size` bytes last modified at `mtime` (0: unknown) whose
// Content-Type is `content_type`. `boundary` separates the parts of a multi-range answer.
//   - Preconditions first: a failing If-Match (or, without it, If-Unmodified-Since) is 412; then
//     If-None-Match "*" is 304 for GET/HEAD (412 otherwise), and without If-None-Match a GET/HEAD
//     whose If-Modified-Since is not older than the file (to the second) is 304.
//   - The Range header ("bytes=" and a list of a-b, a-, -n) is ignored when If-Range does not
//     hold, and when its ranges add up to more than the file. One range is 206 with
//     Content-Range; several are 206 multipart/byteranges. A malformed range is 416 with
//     "invalid range"; ranges that all begin past the end are 416 with "bytes */size" (but an
//     empty file answers 200).
FilePlan PlanFileResponse(const FileRequest& req, std::uint64_t size, std::time_t mtime,
                          const std::string& content_type, const std::string& boundary);

// A file opened for serving, closed when the object goes. Open() refuses anything that is not,
// at the moment of opening, the regular file at exactly that canonical path (a link put in its
// place, or a folder on the way replaced by one, after the path was checked).
class OpenFile {
 public:
  static std::optional<OpenFile> Open(const std::string& canonical_path);
  OpenFile(OpenFile&& o) noexcept;
  OpenFile& operator=(OpenFile&& o) noexcept;
  ~OpenFile();

  std::uint64_t size() const { return size_; }
  std::time_t mtime() const { return mtime_; }
  // Reads up to n bytes at offset; the number read, 0 at end of file, -1 on error.
  long ReadAt(char* buf, std::size_t n, std::uint64_t offset) const;

 private:
  OpenFile(int fd, std::uint64_t size, std::time_t mtime) : fd_(fd), size_(size), mtime_(mtime) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::time_t mtime_ = 0;
};

// A fresh multipart boundary (60 random hexadecimal characters).
std::string NewBoundary();

}  // namespace tidelink::bridge
