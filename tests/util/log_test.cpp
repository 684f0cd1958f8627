/*
 * Tests the log: its time prefix in local time in Go's layout, one line feed per entry, and
 * entries that stay whole when written from many threads. LogCapture points the log at a temporary
 * file in SetUp and resets it to nullptr in TearDown before closing that file. Tests then read the
 * entries back as lines.
 */
#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tidelink::util {
namespace {

// Sends the log to a temporary file for the length of a test and reads it back.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    SetLogOutput(file_);
  }
  void TearDown() override {
    SetLogOutput(nullptr);
    if (file_ != nullptr) std::fclose(file_);
  }
  // Reads the whole file from the start and splits it at line feeds. Text after the last line feed
  // would be lost, so the check below makes that a failure.
  std::vector<std::string> Lines() {
    std::string all;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) all.append(buf, n);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    EXPECT_EQ(start, all.size()) << "log ends without a line feed";
    return lines;
  }
  std::FILE* file_ = nullptr;
};

// Ten characters of date, a space, eight of time and a space make 20.
constexpr size_t kPrefixLen = 20;  // "YYYY/MM/DD HH:MM:SS "

TEST(LogTimePrefix, LocalTimeInGoLayout) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  // POSIX zone strings count the offset west of UTC, so "-5:45" is 5:45 ahead: 23:00 UTC becomes
  // 04:45 on the next day, and second 7 of the epoch becomes 05:45:07.
  setenv("TZ", "<+0545>-5:45", 1);  // a fixed offset, no zone database needed
  tzset();
  const auto t = std::chrono::system_clock::from_time_t(1257894000);  // 2009-11-10 23:00:00 UTC
  EXPECT_EQ(LogTimePrefix(t), "2009/11/11 04:45:00 ");
  EXPECT_EQ(LogTimePrefix(std::chrono::system_clock::from_time_t(7)), "1970/01/01 05:45:07 ");
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LogCapture, PrefixAndOneLineFeedPerEntry) {
  // The prefixes are fixed-width with the largest unit first, so comparing them as strings orders
  // them in time, and every entry must fall between before and after.
  const std::string before = LogTimePrefix(std::chrono::system_clock::now());
  LogLine("plain");
  // A trailing line feed is not doubled, and an empty entry still makes a line. Audit adds "audit:
  // " before its text.
  LogLine("ends with newline\n");
  LogLine("");
  Logf("n={} s={}", 3, "x");
  Audit("ws auth FAILED from {}", "10.0.0.1");
  const std::string after = LogTimePrefix(std::chrono::system_clock::now());

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> texts = {"plain", "ends with newline", "", "n=3 s=x",
                                          "audit: ws auth FAILED from 10.0.0.1"};
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GE(lines[i].size(), kPrefixLen);
    const std::string prefix = lines[i].substr(0, kPrefixLen);
    EXPECT_GE(prefix, before);
    EXPECT_LE(prefix, after);
    EXPECT_EQ(lines[i].substr(kPrefixLen), texts[i]);
  }
}

TEST_F(LogCapture, ConcurrentEntriesNeverInterleave) {
  // Entries longer than the stream's buffer need several writes each; the lock keeps them whole.
  constexpr int kThreads = 6, kPerThread = 100;
  const std::string payload(6000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kPerThread; ++i) Logf("t{} {} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
  // Counting per thread checks that each thread's entries arrive in order. %n records where the
  // payload starts, so the whole 6000-byte payload can be compared.
  std::map<int, int> next;  // per thread, the sequence number expected next
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), kPrefixLen);
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + kPrefixLen, "t%d %d %n", &t, &i, &used), 2) << line;
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(line.substr(kPrefixLen + used), payload);
  }
}

}  // namespace
}  // namespace tidelink::util
