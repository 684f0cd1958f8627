/*
 * Converts between time points and RFC 3339 text. Formatting uses the local zone through
 * localtime_r and its tm_gmtoff offset. Parsing checks fields at fixed positions, validates the
 * date through std::chrono calendar types and returns the instant in UTC with nanoseconds.
 */
#include "util/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

namespace tidelink::util {

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  // Rounding down to whole seconds first means fractions are dropped, never rounded up.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const long a = off < 0 ? -off : off;
    // An offset of 19800 s gives "+05:30", -12600 s gives "-03:30".
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

namespace {

// Needs exactly n digits at at; a short text or a non-digit gives false.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // Twenty bytes is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects dates such as February 30; a seconds value of 60 is rejected.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000; after nine digits
    // scale reaches 0 and further digits are accepted but add nothing.
    std::int64_t ns = 0, scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
    frac = nanoseconds{ns};
  }
  if (i >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: "2026-06-10T14:05:09+08:00" gives 06:05:09 UTC.
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset + frac;
}

}  // namespace tidelink::util
