#include "bridge/scrub.h"

#include <cstring>

namespace tidelink::bridge {

namespace {

constexpr std::string_view kPrefix = "data:image/";
constexpr std::string_view kBase64Marker = ";base64,";

bool IsTypeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '+' || c == '-';
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// The length of a whole image data URL starting at p, or 0 when none starts there.
std::size_t MatchAt(std::string_view s, std::size_t p) {
  std::size_t i = p + kPrefix.size();
  std::size_t type_start = i;
  while (i < s.size() && IsTypeChar(s[i])) ++i;
  if (i == type_start) return 0;
  // The type may not swallow ";base64,": it holds no ';', so the marker must follow right here.
  if (s.substr(i, kBase64Marker.size()) != kBase64Marker) return 0;
  i += kBase64Marker.size();
  std::size_t data_start = i;
  while (i < s.size() && IsBase64Char(s[i])) ++i;
  if (i == data_start) return 0;
  return i - p;
}

}  // namespace

bool StripImageData(std::string_view payload, std::string& out) {
  if (payload.size() <= kScrubThreshold) return false;
  std::size_t at = payload.find(kPrefix);
  if (at == std::string_view::npos) return false;
  bool changed = false;
  std::size_t copied = 0;
  while (at != std::string_view::npos) {
    std::size_t n = MatchAt(payload, at);
    if (n == 0) {
      at = payload.find(kPrefix, at + 1);
      continue;
    }
    if (!changed) {
      out.clear();
      out.reserve(payload.size());
      changed = true;
    }
    out.append(payload.substr(copied, at - copied));
    out.append(kStrippedImage);
    copied = at + n;
    at = payload.find(kPrefix, copied);
  }
  if (!changed) return false;
  out.append(payload.substr(copied));
  return true;
}

}  // namespace tidelink::bridge
