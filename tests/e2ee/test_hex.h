// Hexadecimal helpers for the known-answer tests.
#pragma once
#include <string>
#include <string_view>

#include "util/strings.h"

namespace tidelink::e2ee::testing {

// Bytes from hexadecimal text; spaces are skipped.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string Hex(std::string_view bytes) { return util::HexLower(bytes); }

}  // namespace tidelink::e2ee::testing
