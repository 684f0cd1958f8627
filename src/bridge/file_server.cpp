/*
 * Plans an HTTP file response without touching a socket, and opens and reads the file it serves.
 * PlanFileResponse first checks the conditional headers in a fixed order, each helper giving a
 * three-valued Cond. It then parses the Range header against the file size and builds the status,
 * the headers in writing order and a list of body parts. The parts are literal text or stretches
 * of the file. The caller writes those parts, taking the file stretches from an OpenFile through
 * ReadAt, which does not move the descriptor's offset.
 */
#include "bridge/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "util/strings.h"
#include "util/token.h"

namespace tidelink::bridge {

namespace {

// kNone means the header is absent or unusable, so PlanFileResponse falls through to the next
// precondition; kTrue and kFalse are a decided outcome.
enum class Cond { kNone, kTrue, kFalse };

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only spaces and tabs count as optional whitespace; other characters, newlines included, are
// kept.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An entity tag at the start of s ("..." or W/"..."): the tag and the rest; "" when none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOWS(s);
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {{}, {}};
  }
  return {{}, {}};
}

// The file has no entity tag, so only "*" can satisfy If-Match.
Cond CheckIfMatch(const std::optional<std::string>& h) {
  // Commas and whitespace are skipped. A "*" anywhere before the first malformed item gives kTrue,
  // so `"x", *` holds. Any list of well-formed tags, or a malformed list, gives kFalse and so 412.
  if (!h || h->empty()) return Cond::kNone;
  std::string_view im = *h;
  for (;;) {
    im = TrimOWS(im);
    if (im.empty()) break;
    if (im.front() == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im.front() == '*') return Cond::kTrue;
    auto [etag, rest] = ScanETag(im);
    if (etag.empty()) break;
    im = rest;
  }
  return Cond::kFalse;
}

// The mirror of CheckIfMatch: "*" means the condition fails (304 or 412), and a list of tags never
// matches, so it holds.
Cond CheckIfNoneMatch(const std::optional<std::string>& h) {
  if (!h || h->empty()) return Cond::kNone;
  std::string_view inm = *h;
  for (;;) {
    inm = TrimOWS(inm);
    if (inm.empty()) break;
    if (inm.front() == ',') {
      inm.remove_prefix(1);
      continue;
    }
    if (inm.front() == '*') return Cond::kFalse;
    auto [etag, rest] = ScanETag(inm);
    if (etag.empty()) break;
    inm = rest;
  }
  return Cond::kTrue;
}

// An unknown mtime (0) or an unparsable date makes the header count as absent. A file modified in
// the same second as the date passes.
Cond CheckIfUnmodifiedSince(const std::optional<std::string>& h, std::time_t mtime) {
  if (!h || h->empty() || mtime == 0) return Cond::kNone;
  auto t = ParseHttpDate(*h);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

bool GetOrHead(const std::string& m) { return m == "GET" || m == "HEAD"; }

// Only GET and HEAD honour this header. kFalse means not modified since: with mtime 100 and a
// header date of 100, the answer is 304.
Cond CheckIfModifiedSince(const FileRequest& r, std::time_t mtime) {
  if (!GetOrHead(r.method)) return Cond::kNone;
  if (!r.if_modified_since || r.if_modified_since->empty() || mtime == 0) return Cond::kNone;
  auto t = ParseHttpDate(*r.if_modified_since);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// A strong or weak entity tag in If-Range can never match, so the range is dropped and the whole
// file is sent. A date must equal the modification time to the second.
Cond CheckIfRange(const FileRequest& r, std::time_t mtime) {
  if (!GetOrHead(r.method)) return Cond::kNone;
  if (!r.if_range || r.if_range->empty()) return Cond::kNone;
  if (!ScanETag(*r.if_range).first.empty()) return Cond::kFalse;  // no entity tag to match
  if (mtime == 0) return Cond::kFalse;
  auto t = ParseHttpDate(*r.if_range);
  return t && *t == mtime ? Cond::kTrue : Cond::kFalse;
}

struct Range {
  std::uint64_t start = 0, length = 0;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// The whole text must be decimal digits, since from_chars for an unsigned type takes no sign.
// Values above INT64_MAX are refused, so later offsets fit in a signed off_t.
std::optional<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v;
}

// With size 1000: "0-99" gives {0,100}, "-200" gives {800,200}, "500-" gives {500,500} and
// "900-5000" is clamped to {900,100}. "1000-" is skipped as a range with no overlap. One malformed
// element makes the whole header kInvalid. kNoOverlap is returned only when no element survives,
// so "bytes=" alone returns kNone with no ranges, and the whole file is served.
RangeError ParseRanges(std::string_view s, std::uint64_t size, std::vector<Range>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  bool no_overlap = false;
  for (std::string_view ra : util::Split(s.substr(kPrefix.size()), ",")) {
    ra = TrimOWS(ra);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view a = TrimOWS(ra.substr(0, dash)), b = TrimOWS(ra.substr(dash + 1));
    Range r;
    if (a.empty()) {
      // A suffix: the last n bytes.
      auto n = ParseUint(b);
      if (!n) return RangeError::kInvalid;
      if (*n == 0) {
        no_overlap = true;
        continue;
      }
      // A suffix longer than the file covers the whole file; len is 0 here only for an empty file.
      std::uint64_t len = std::min(*n, size);
      r.start = size - len;
      r.length = len;
      if (len == 0) {
        no_overlap = true;
        continue;
      }
    } else {
      auto start = ParseUint(a);
      if (!start) return RangeError::kInvalid;
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *start;
      if (b.empty()) {
        r.length = size - r.start;
      } else {
        auto end = ParseUint(b);
        if (!end || *start > *end) return RangeError::kInvalid;
        // An end past the file is clamped to the last byte. Because start < size, every range
        // pushed has a length of at least 1.
        std::uint64_t e = std::min(*end, size - 1);
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// The end is inclusive: {900,100} of 1000 gives "bytes 900-999/1000". This needs a length of at
// least 1, which ParseRanges guarantees.
std::string ContentRange(const Range& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Content-Length is set for HEAD as well, but the text becomes a body part only for other methods.
void TextBody(FilePlan& p, const std::string& method, std::string text) {
  p.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  p.headers.emplace_back("X-Content-Type-Options", "nosniff");
  p.content_length = text.size();
  if (method != "HEAD") p.body.push_back(BodyPart{std::move(text), false, 0, 0});
}

}  // namespace

// The extension counts only when the last dot comes after the last slash, so "a.d/file" has none.
// The comparison ignores ASCII case, so "X.PNG" gives image/png.
std::string MediaContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},       {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".heic", "image/heic"},     {".heif", "image/heif"}, {".mp4", "video/mp4"},
      {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".m4v", "video/x-m4v"}};
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext = Lower(path.substr(dot));
  for (const auto& [e, t] : kTypes)
    if (ext == e) return std::string(t);
  return "";
}

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The three forms are tried in turn, and a form matches only if it consumes the whole text. The
// broken-down time is read as UTC through timegm.
std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  std::string text(s);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

// O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
// waiting on a FIFO. Reading /proc/self/fd/<fd> gives the path the descriptor actually reached. A
// mismatch with canonical_path shows that a directory on the way was swapped, and the descriptor
// is then closed. Only regular files are kept, and the modification time is kept to the second.
std::optional<OpenFile> OpenFile::Open(const std::string& canonical_path) {
  int fd = ::open(canonical_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char real[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), real, sizeof real);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || n <= 0 ||
      std::string_view(real, static_cast<std::size_t>(n)) != canonical_path) {
    ::close(fd);
    return std::nullopt;
  }
  return OpenFile(fd, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
}

// The source is left with fd -1, so its destructor closes nothing.
OpenFile::OpenFile(OpenFile&& o) noexcept : fd_(o.fd_), size_(o.size_), mtime_(o.mtime_) {
  o.fd_ = -1;
}

// The descriptors are swapped rather than copied, so the one this object held is closed when the
// moved-from object is destroyed.
OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  std::swap(fd_, o.fd_);
  size_ = o.size_;
  mtime_ = o.mtime_;
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pread leaves the descriptor's offset alone, so reads at different offsets do not disturb each
// other. A read cut short by a signal is retried.
long OpenFile::ReadAt(char* buf, std::size_t n, std::uint64_t offset) const {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

// Two random tokens are joined, with the second cut to its first 28 characters.
std::string NewBoundary() { return util::NewToken() + util::NewToken().substr(0, 28); }

// Last-Modified is added before any check, so it also appears on 412 and 304 answers. Only 416
// answers clear it.
FilePlan PlanFileResponse(const FileRequest& req, std::uint64_t size, std::time_t mtime,
                          const std::string& content_type, const std::string& boundary) {
  FilePlan p;
  if (mtime != 0) p.headers.emplace_back("Last-Modified", FormatHttpDate(mtime));

  // If-Unmodified-Since is consulted only when If-Match is absent or empty.
  Cond c = CheckIfMatch(req.if_match);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(req.if_unmodified_since, mtime);
  if (c == Cond::kFalse) {
    p.status = 412;
    return p;
  }
  // If-Modified-Since is looked at only when there is no If-None-Match. A failing If-None-Match
  // gives 304 for GET and HEAD and 412 for every other method.
  switch (CheckIfNoneMatch(req.if_none_match)) {
    case Cond::kFalse:
      if (GetOrHead(req.method)) {
        p.status = 304;
        // A 304 carries no Content-Length header at all, whereas a 412 keeps has_content_length
        // with a length of 0.
        p.has_content_length = false;
      } else {
        p.status = 412;
      }
      return p;
    case Cond::kNone:
      if (CheckIfModifiedSince(req, mtime) == Cond::kFalse) {
        p.status = 304;
        p.has_content_length = false;
        return p;
      }
      break;
    case Cond::kTrue:
      break;
  }

  std::string range = req.range.value_or("");
  // When If-Range does not hold, the range is dropped and the whole file is sent with status 200.
  if (!range.empty() && CheckIfRange(req, mtime) == Cond::kFalse) range.clear();

  const std::string ctype = content_type.empty() ? "application/octet-stream" : content_type;
  std::vector<Range> ranges;
  if (!range.empty()) {
    switch (ParseRanges(range, size, ranges)) {
      case RangeError::kNone:
        break;
      case RangeError::kNoOverlap:
        // On an empty file every range fails to overlap, so this is the only way such a request
        // reaches 200.
        if (size == 0) {
          // An empty file: some clients ask every request for a range; answer with the file.
          ranges.clear();
          break;
        }
        p.status = 416;
        p.headers.clear();  // no Last-Modified on an error answer
        p.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        TextBody(p, req.method, "invalid range: failed to overlap\n");
        return p;
      case RangeError::kInvalid:
        p.status = 416;
        p.headers.clear();
        TextBody(p, req.method, "invalid range\n");
        return p;
    }
    std::uint64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    // With size 100, "bytes=0-99,0-99" adds up to 200, so the file is sent whole. Overlapping
    // ranges that stay within the size are still served as asked.
    if (sum > size) ranges.clear();  // more than the whole file: ignored, as a likely attack
  }

  std::vector<BodyPart> body;
  if (ranges.size() == 1) {
    p.status = 206;
    p.headers.emplace_back("Content-Type", ctype);
    p.headers.emplace_back("Content-Range", ContentRange(ranges[0], size));
    body.push_back(BodyPart{"", true, ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    p.status = 206;
    p.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // Only the first delimiter lacks the leading CRLF; later ones start with the CRLF that ends
      // the previous part's bytes.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      head += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
      head += "Content-Type: " + ctype + "\r\n\r\n";
      body.push_back(BodyPart{std::move(head), false, 0, 0});
      body.push_back(BodyPart{"", true, ranges[i].start, ranges[i].length});
    }
    // The closing delimiter ends with "--", as multipart framing requires.
    body.push_back(BodyPart{"\r\n--" + boundary + "--\r\n", false, 0, 0});
  } else {
    p.headers.emplace_back("Content-Type", ctype);
    body.push_back(BodyPart{"", true, 0, size});
  }
  p.headers.emplace_back("Accept-Ranges", "bytes");
  // The length is summed before HEAD drops the body, so a HEAD answer reports the same
  // Content-Length a GET would.
  for (const auto& b : body) p.content_length += b.file ? b.length : b.text.size();
  if (req.method != "HEAD") p.body = std::move(body);
  return p;
}

}  // namespace tidelink::bridge
