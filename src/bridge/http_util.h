// Small pieces of HTTP handling that need no sockets: request targets, query parameters,
// host:port text, and naming the requesting address for log lines.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidelink::bridge {

// The path part of a request target (before any '?').
std::string_view TargetPath(std::string_view target);

// The first value of the query parameter `name` in a request target, decoded ('+' is a space,
// %XX a byte); "" when absent. Pairs that do not decode, or that hold ';', are skipped.
std::string QueryParam(std::string_view target, std::string_view name);

// Decodes a query component; nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s);

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
// "127.0.0.1:8765", ":8765", "[::1]:8765", "localhost:0"; error "address X: missing port in
// address" and the like otherwise.
util::Result<HostPort> SplitHostPort(std::string_view addr);
std::string FormatHostPort(const std::string& host, unsigned short port, bool v6);

// The requesting address for log lines: the X-Forwarded-For header before its first comma,
// trimmed, when the header is present; else X-Real-IP as given, when present; else the peer's
// address with its port.
std::string ClientIPFrom(const std::optional<std::string_view>& forwarded_for,
                         const std::optional<std::string_view>& real_ip, const std::string& remote);

}  // namespace tidelink::bridge
