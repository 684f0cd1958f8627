/*
 * Text helpers for HTTP that touch no sockets: cutting the path and query out of a request target,
 * decoding one query parameter, splitting and joining host:port text, and picking the client
 * address shown in log lines. QueryParam splits the query on '&' and runs QueryUnescape on each
 * key and value. SplitHostPort and FormatHostPort are inverse in shape: brackets are stripped from
 * and added around IPv6 hosts. No function here validates that a host or port is well formed
 * beyond its punctuation.
 */
#include "bridge/http_util.h"

#include "util/strings.h"

namespace tidelink::bridge {

// With no '?', find gives npos and substr keeps the whole target; "/ws?token=a" gives "/ws".
std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decoded bytes are not checked as UTF-8, so "%00" yields a NUL byte and "%FF" a lone 0xFF; "%41"
// gives "A".
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Each digit is bounds-checked before it is read, so "%4" at the end of the text gives
      // nullopt rather than reading past it.
      int hi = i + 1 < s.size() ? HexVal(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexVal(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A pair without '=' is a key with an empty value, and the first matching key wins;
// "/ws?a=1&token=x%2By" gives "x+y". An empty value and a missing key both give "".
std::string QueryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  auto hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  for (std::string_view pair : util::Split(query, "&")) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (!key) continue;
    auto value = QueryUnescape(v);
    if (!value) continue;
    if (*key == name) return *value;
  }
  return "";
}

// The port is not checked to be numeric here. ":8765" gives an empty host, and an unbracketed
// "::1:80" fails with too many colons.
util::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](const char* why) {
    return util::Errorf("address " + std::string(addr) + ": " + why);
  };
  if (addr.empty()) return fail("missing port in address");
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // ']' must be directly followed by ':', but the port after it may be empty: "[::1]:" gives
    // host "::1" and port "".
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return fail("missing port in address");
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return fail("too many colons in address");
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string FormatHostPort(const std::string& host, unsigned short port, bool v6) {
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ClientIPFrom(const std::optional<std::string_view>& forwarded_for,
                         const std::optional<std::string_view>& real_ip, const std::string& remote) {
  if (forwarded_for) {
    // An X-Forwarded-For header that is present but empty gives "" rather than falling back to
    // X-Real-IP or the peer; "a, b" gives "a".
    std::string_view first = forwarded_for->substr(0, forwarded_for->find(','));
    return std::string(util::TrimSpace(first));
  }
  if (real_ip) return std::string(*real_ip);
  return remote;
}

}  // namespace tidelink::bridge
