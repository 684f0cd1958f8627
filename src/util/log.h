// The process log: one line per entry, each prefixed with the local "YYYY/MM/DD HH:MM:SS ".
#pragma once
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tidelink::util {

// Writes one entry. A line feed is appended unless the text already ends with one; the whole
// entry goes out in one write, so lines from different threads never interleave.
void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Security-relevant entries: "audit: " followed by the text.
template <class... Args>
void Audit(fmt::format_string<Args...> f, Args&&... args) {
  LogLine("audit: " + fmt::format(f, std::forward<Args>(args)...));
}

// Where the log goes: standard error by default. The caller keeps the stream open until it
// switches the log elsewhere; nullptr switches back to standard error.
void SetLogOutput(std::FILE* out);

// The prefix of an entry written at t: the local time as "YYYY/MM/DD HH:MM:SS ".
std::string LogTimePrefix(std::chrono::system_clock::time_point t);

}  // namespace tidelink::util
