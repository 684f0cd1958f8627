/*
 * Moves large Base64 images out of JSON text into files in a directory, leaving their paths in
 * their place. StripInlineMedia and StageNotificationImages first filter on size and a substring
 * scan, then parse with Boost.JSON, walk the tree with StripNode and re-serialize only when at
 * least one image was staged. StripNode hands each large image string to StageB64, which decodes
 * it, sniffs the image type, names the file after its content hash and writes it through a
 * temporary file and a rename.
 */
#include "bridge/mediastrip.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>

#include "bridge/scrub.h"
#include "util/strings.h"
#include "util/token.h"

namespace tidelink::bridge {

namespace json = boost::json;

namespace {

// Whitespace is removed beforehand because the libsodium decode below is given no characters to
// ignore.
std::string RemoveWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\n' && c != '\r' && c != '\t' && c != ' ') out.push_back(c);
  return out;
}

// Loops over partial writes; EINTR is retried, and a write of zero bytes counts as failure so the
// loop cannot spin.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stages the data URL text after its first comma; "" when it cannot be staged.
std::string StageDataURL(std::string_view url, const std::string& dir) {
  auto comma = url.find(',');
  // A comma at index 0 leaves no header and is refused; for "data:image/png;base64,AAAA" only
  // "AAAA" is staged.
  if (comma == std::string_view::npos || comma < 1) return "";
  return StageB64(url.substr(comma + 1), dir);
}

bool IsLargeString(const json::value* v) {
  return v != nullptr && v->is_string() && v->as_string().size() > kStageThreshold;
}

// Stages the images of node and everything below it; the number staged.
int StripNode(json::value& node, const std::string& dir, bool data_urls) {
  if (node.is_array()) {
    int n = 0;
    for (auto& e : node.as_array()) n += StripNode(e, dir, data_urls);
    return n;
  }
  if (!node.is_object()) return 0;
  auto& obj = node.as_object();
  int n = 0;
  const json::value* type = obj.if_contains("type");
  if (type != nullptr && type->is_string() && type->as_string() == "imageGeneration") {
    json::value* result = obj.if_contains("result");
    if (IsLargeString(result)) {
      std::string path = StageB64(result->as_string(), dir);
      if (!path.empty()) {
        *result = "";
        // Inserts the member, or overwrites an existing "resultPath".
        obj["resultPath"] = path;
        ++n;
      }
    }
  }
  // Both spellings are checked; notification params pass false and skip this part.
  if (data_urls) {
    for (const char* key : {"image_url", "imageUrl"}) {
      json::value* v = obj.if_contains(key);
      if (!IsLargeString(v) || !v->as_string().starts_with("data:image/")) continue;
      std::string path = StageDataURL(v->as_string(), dir);
      if (!path.empty()) {
        *v = path;
        ++n;
      }
    }
  }
  for (auto& member : obj) n += StripNode(member.value(), dir, data_urls);
  return n;
}

std::optional<json::value> Parse(std::string_view text) {
  json::parse_options opts;
  // Nesting deeper than 1024 levels makes the parse fail, and Parse then returns nullopt.
  opts.max_depth = 1024;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

bool Contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

}  // namespace

std::string SniffImageExt(std::string_view d) {
  if (d.size() >= 4 && d.substr(0, 4) == "\x89PNG") return ".png";
  if (d.size() >= 3 && d.substr(0, 3) == "\xff\xd8\xff") return ".jpg";
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return ".gif";
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return ".webp";
  return "";
}

std::string StageB64(std::string_view b64, const std::string& dir) {
  if (dir.empty()) return "";
  std::string text = RemoveWhitespace(b64);
  // Upper bound on the decoded size: 8 Base64 characters decode to at most 6 bytes, and 8 / 4 * 3
  // + 3 = 9 bytes are reserved.
  std::string data(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(data.data()), data.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return "";
  }
  data.resize(len);
  std::string ext = SniffImageExt(data);
  if (ext.empty()) return "";
  // 8 digest bytes give 16 hex characters before the extension; identical images map to one name,
  // so staging the same image twice reuses the file.
  std::string name = util::HexLower(util::Sha256(data).substr(0, 8)) + ext;
  std::string path = dir.back() == '/' ? dir + name : dir + "/" + name;

  struct stat st {};
  // lstat, so a link with that name is never taken as the already staged file.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) == data.size()) {
    return path;
  }
  // Written beside the target and renamed over it, so a reader never sees half an image.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return "";
  bool ok = WriteAll(fd, data);
  // A failed close also counts as a failed write.
  ok = ::close(fd) == 0 && ok;
  // rename replaces whatever is at path; on any failure the temporary file is removed.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return "";
  }
  return path;
}

bool StripInlineMedia(std::string_view doc, const std::string& dir, std::string& out) {
  // A document no longer than kStageThreshold cannot hold a string longer than it, so there is
  // nothing to stage.
  if (dir.empty() || doc.size() <= kStageThreshold) return false;
  if (!Contains(doc, "imageGeneration") && !Contains(doc, "image_url") &&
      !Contains(doc, "imageUrl")) {
    return false;
  }
  auto v = Parse(doc);
  // Only an object root is accepted here.
  if (!v || !v->is_object()) return false;
  if (StripNode(*v, dir, true) == 0) return false;
  out = json::serialize(*v);
  return true;
}

bool StageNotificationImages(std::string_view params, const std::string& dir, std::string& out) {
  // Params must exceed both thresholds; unlike StripInlineMedia, any JSON root is accepted.
  if (dir.empty() || params.size() <= kScrubThreshold || params.size() <= kStageThreshold) {
    return false;
  }
  if (!Contains(params, "imageGeneration")) return false;
  auto v = Parse(params);
  if (!v) return false;
  if (StripNode(*v, dir, false) == 0) return false;
  out = json::serialize(*v);
  return true;
}

}  // namespace tidelink::bridge
