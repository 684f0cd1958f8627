/*
 * Serialises process log entries: LogLine builds the whole entry, time prefix first, then writes
 * it under one mutex that also guards the destination SetLogOutput sets.
 */
#include "util/log.h"

#include <ctime>
#include <mutex>

namespace tidelink::util {

namespace {

// Built on first use, so logging from other static initialisers still finds a constructed mutex.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::FILE* log_output = nullptr;  // guarded by LogMutex(); nullptr means standard error

}  // namespace

std::string LogTimePrefix(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view text) {
  std::string entry = LogTimePrefix(std::chrono::system_clock::now());
  entry.append(text);
  if (text.empty() || text.back() != '\n') entry.push_back('\n');
  // Formatting happens before the lock; only choosing the stream, the write and the flush are
  // serialised.
  std::lock_guard<std::mutex> lock(LogMutex());
  std::FILE* out = log_output != nullptr ? log_output : stderr;
  std::fwrite(entry.data(), 1, entry.size(), out);
  std::fflush(out);
}

void SetLogOutput(std::FILE* out) {
  std::lock_guard<std::mutex> lock(LogMutex());
  log_output = out;
}

}  // namespace tidelink::util
