// Pending pairings: expiry, one-time use, purging, the file format, and two processes changing
// the file at the same moment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "devstore/pending.h"
#include "support/subprocess.h"
#include "util/rfc3339.h"

namespace tidelink::devstore {
namespace {

using namespace std::chrono;
using tidelink::testing::TempDir;

using tidelink::testing::Exists;
using tidelink::testing::ReadAll;

// A fixed instant, so every expiry comparison below is exact and independent of the real clock;
// only the two-process test uses Clock::now().
const Clock::time_point kNow = sys_days{2026y / June / 10} + 6h + 5min + 9s;

// Formats a time the way the store writes expiresAt, so the exact file comparisons below can build
// their expected text with it.
std::string At(Clock::time_point t) { return util::FormatRFC3339Local(t); }

// Loads the file through LoadPending and returns its ids in file order; a load failure is recorded
// as a test failure and yields an empty list.
std::vector<std::string> Ids(const std::string& path) {
  auto list = LoadPending(path);
  EXPECT_TRUE(list) << list.error().message;
  std::vector<std::string> out;
  if (list) {
    for (const auto& p : *list) out.push_back(p.pairing_id);
  }
  return out;
}

TEST(Pending, ExpiryIsStrictlyAfterAndUnparseableNeverExpires) {
  // Expiry is strictly after: an entry expiring at kNow is still valid at kNow and expired one
  // millisecond later.
  const Pending p{"id", At(kNow)};
  EXPECT_FALSE(IsExpired(p, kNow));
  EXPECT_TRUE(IsExpired(p, kNow + 1ms));
  // An expiresAt that cannot be parsed, including an empty one, never expires, even a thousand
  // hours on.
  EXPECT_FALSE(IsExpired(Pending{"id", "tomorrow"}, kNow + hours(1000)));
  EXPECT_FALSE(IsExpired(Pending{"id", ""}, kNow));
  // At kNow, a (1s ago) and d (1h ago) are dropped; junk b, c (expiring exactly now) and future e
  // survive in their original order.
  const std::vector<Pending> list = {{"a", At(kNow - 1s)},
                                     {"b", "junk"},
                                     {"c", At(kNow)},
                                     {"d", At(kNow - 1h)},
                                     {"e", At(kNow + 1h)}};
  const auto kept = PurgeExpired(list, kNow);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].pairing_id, "b");
  EXPECT_EQ(kept[1].pairing_id, "c");
  EXPECT_EQ(kept[2].pairing_id, "e");
}

TEST(Pending, AddWritesTheFileAndConsumeWorksOnce) {
  TempDir dir("pending");
  // The state folder does not exist yet, so AddPending has to create it for this assertion to
  // pass.
  PendingStore store(dir.Path() + "/state/pending-pairings.json");
  ASSERT_TRUE(store.AddPending("p1", minutes(5), kNow));
  // Two-space indentation, pairingId before expiresAt, no trailing newline; the expiry is the add
  // time plus the lifetime, kNow + 5 min.
  EXPECT_EQ(ReadAll(store.Path()), "[\n  {\n    \"pairingId\": \"p1\",\n    \"expiresAt\": \"" +
                                       At(kNow + 5min) + "\"\n  }\n]");
  ASSERT_TRUE(store.AddPending("p2", minutes(5), kNow));
  EXPECT_EQ(Ids(store.Path()), (std::vector<std::string>{"p1", "p2"}));

  EXPECT_TRUE(store.Consume("p1", kNow + 5min));  // expiry equal to now: still good
  // The first Consume removed p1, so a second one reports it unknown rather than expired.
  auto again = store.Consume("p1", kNow + 5min);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kErrUnknownPairing);
  EXPECT_EQ(Ids(store.Path()), (std::vector<std::string>{"p2"}));
  ASSERT_TRUE(store.Consume("p2", kNow));
  // Consuming the last entry leaves an empty array, not a missing file.
  EXPECT_EQ(ReadAll(store.Path()), "[]");
}

TEST(Pending, ExpiredIdIsRemovedAndThenUnknown) {
  TempDir dir("pending");
  PendingStore store(dir.Path() + "/pending-pairings.json");
  ASSERT_TRUE(store.AddPending("late", seconds(30), kNow));
  // 31s is past the 30s lifetime: Consume reports the expiry and also drops the entry, so the
  // retry finds nothing.
  auto r = store.Consume("late", kNow + 31s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kErrPairingExpired);
  r = store.Consume("late", kNow + 31s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kErrUnknownPairing);
}

TEST(Pending, AddAndConsumePurgeOtherExpiredEntriesAndKeepOrder) {
  TempDir dir("pending");
  const std::string path = dir.Write(
      "pending-pairings.json",
      "[{\"pairingId\": \"old\", \"expiresAt\": \"" + At(kNow - 1h) +
          "\"}, {\"pairingId\": \"odd\", \"expiresAt\": \"whenever\"}, {\"PAIRINGID\": \"live\", "
          "\"expiresAt\": \"" +
          At(kNow + 1h) +
          "\", \"note\": [1]}, {\"pairingId\": \"older\", "
          "\"expiresAt\": \"" +
          At(kNow - 2h) + "\"}, {\"pairingId\": \"dup\", \"expiresAt\": \"" + At(kNow + 1h) +
          "\"}, {\"pairingId\": \"dup\", \"expiresAt\": \"" + At(kNow + 1h) + "\"}]");
  PendingStore store(path);
  // At kNow old and older are purged, odd stays because it never expires, live is read under its
  // upper-case key despite the extra field, and only the first dup goes.
  ASSERT_TRUE(store.Consume("dup", kNow));  // the first of two equal ids
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"odd", "live", "dup"}));

  const std::string path2 = dir.Write(
      "two.json", "[{\"pairingId\": \"old\", \"expiresAt\": \"" + At(kNow - 1h) +
                      "\"}, {\"pairingId\": \"live\", \"expiresAt\": \"" + At(kNow + 1h) + "\"}]");
  PendingStore store2(path2);
  // Adding purges too: old is gone, and the new entry is appended after live.
  ASSERT_TRUE(store2.AddPending("new", minutes(10), kNow));
  EXPECT_EQ(Ids(path2), (std::vector<std::string>{"live", "new"}));
}

TEST(Pending, MissingEmptyAndMalformedFiles) {
  TempDir dir("pending");
  const std::string missing = dir.Path() + "/none/pending-pairings.json";
  PendingStore store(missing);
  // A missing file reads as an empty list, so the id is unknown and nothing is created.
  auto r = store.Consume("x", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kErrUnknownPairing);
  EXPECT_FALSE(Exists(missing));  // nothing written

  const std::string empty = dir.Write("empty.json", "");
  EXPECT_TRUE(LoadPending(empty)->empty());
  EXPECT_EQ(PendingStore(empty).Consume("x", kNow).error().message, kErrUnknownPairing);
  EXPECT_EQ(ReadAll(empty), "");  // left untouched

  // An unclosed array, an object, a numeric id and a bare string element: each fails to load.
  for (const char* bad : {"[", "{}", R"([{"pairingId": 1}])", "[\"x\"]"}) {
    const std::string path = dir.Write("bad.json", bad);
    PendingStore s(path);
    auto c = s.Consume("x", kNow);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().message.rfind("devstore: pending-pairings.json: ", 0), 0u)
        << c.error().message;
    EXPECT_FALSE(s.AddPending("y", minutes(1), kNow)) << bad;
    EXPECT_EQ(ReadAll(path), bad);  // nothing written over a damaged file
  }
}

// Runs fn in a child process; returns its exit status.
template <class Fn>
pid_t Spawn(Fn fn) {
  const pid_t pid = fork();
  // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent; fn's
  // return value, a failure count here, becomes the exit status.
  if (pid == 0) _exit(fn());
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  // -1 when waitpid fails or the child ended by a signal, so only a normal exit with status 0
  // passes.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tray adding and a bridge consuming at the same moment, in two processes, lose nothing.
TEST(Pending, TwoProcessesChangingTheFileLoseNothing) {
  TempDir dir("pending");
  const std::string path = dir.Path() + "/pending-pairings.json";
  constexpr int kEach = 40;
  // The inner lambda copies path and prefix into each child; it adds kEach ids with a one-hour
  // lifetime, so none expire mid-run, and returns how many adds failed.
  auto adder = [&](std::string prefix) {
    return [path, prefix] {
      PendingStore s(path);
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        failures += !s.AddPending(prefix + std::to_string(i), hours(1), Clock::now());
      }
      return failures;
    };
  };
  pid_t a = Spawn(adder("a"));
  pid_t b = Spawn(adder("b"));
  ASSERT_EQ(WaitExit(a), 0);
  ASSERT_EQ(WaitExit(b), 0);
  // Two writers racing on the same file must leave all 80 ids.
  EXPECT_EQ(Ids(path).size(), 2u * kEach);

  pid_t consumer = Spawn([path] {
    PendingStore s(path);
    int failures = 0;
    for (int i = 0; i < kEach; ++i) failures += !s.Consume("a" + std::to_string(i), Clock::now());
    return failures;
  });
  // The consumer removes every a id while adder c writes its ids at the same moment.
  pid_t c = Spawn(adder("c"));
  ASSERT_EQ(WaitExit(consumer), 0);
  ASSERT_EQ(WaitExit(c), 0);
  const auto ids = Ids(path);
  const std::set<std::string> got(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), got.size());
  std::set<std::string> want;
  for (int i = 0; i < kEach; ++i) {
    want.insert("b" + std::to_string(i));
    want.insert("c" + std::to_string(i));
  }
  // Exactly the b and c ids remain, each once: every a was consumed and no concurrent add was
  // lost.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tidelink::devstore
