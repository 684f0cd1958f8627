// The device registry: loading what a hand may have written, the file it writes, and noticing
// changes of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "devstore/store.h"
#include "devstore/watch.h"
#include "platform/files.h"
#include "support/subprocess.h"

namespace tidelink::devstore {
namespace {

using tidelink::testing::TempDir;

using tidelink::testing::Exists;
using tidelink::testing::ReadAll;

int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Moves a file's modification time an hour back, so that the next write is surely later.
void Backdate(const std::string& path) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Store, MissingFileIsEmptyAndFirstAddWritesPrivateFile) {
  TempDir dir("devstore");
  const std::string path = dir.Path() + "/state/sub/devices.json";
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE((*store)->All().empty());
  EXPECT_FALSE(Exists(path));

  ASSERT_TRUE((*store)->Add("id1", "Pixel \"8\"", "cHVi", "", "cHNr", "2026-06-10T14:05:09+08:00"));
  EXPECT_EQ(ReadAll(path),
            "[\n"
            "  {\n"
            "    \"keyId\": \"id1\",\n"
            "    \"name\": \"Pixel \\\"8\\\"\",\n"
            "    \"devicePub\": \"cHVi\",\n"
            "    \"account\": \"\",\n"
            "    \"psk\": \"cHNr\",\n"
            "    \"added\": \"2026-06-10T14:05:09+08:00\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir.Path() + "/state"), 0700);
  EXPECT_EQ(Mode(dir.Path() + "/state/sub"), 0700);
  EXPECT_FALSE(Exists(path + ".tmp"));

  auto d = (*store)->Lookup("id1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Pixel \"8\"");
  EXPECT_FALSE((*store)->Lookup("ID1"));
  // Another store on the same file sees exactly what was added.
  auto again = Store::Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->All(), (*store)->All());
}

TEST(Store, LoadsHandEditsLeniently) {
  TempDir dir("devstore");
  const std::string path = dir.Write("devices.json", R"([
    {"keyId": "", "name": "no id", "psk": "eA=="},
    {"KEYID": "a", "Name": "old", "psk": "eA==", "unknown": [1, {"x": null}]},
    null,
    {"keyId": "a", "name": "new", "account": "me@example.com", "psk": "eQ==", "added": null},
    {"keyId": "b", "name": null}
  ])");
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ((*store)->All().size(), 2u);
  auto a = (*store)->Lookup("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Device("a", "new", "", "me@example.com", "eQ==", ""));
  EXPECT_TRUE((*store)->Lookup("b"));
  EXPECT_FALSE((*store)->Lookup(""));

  // The next write carries neither the id-less entry nor the replaced duplicate.
  ASSERT_TRUE((*store)->Add("c", "n", "p", "", "s", "t"));
  const std::string text = ReadAll(path);
  EXPECT_EQ(text.find("no id"), std::string::npos);
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_NE(text.find("me@example.com"), std::string::npos);  // account kept
  auto reread = LoadDevices(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->size(), 3u);
}

TEST(Store, EmptyAndNullFilesAreEmptyRegistries) {
  TempDir dir("devstore");
  for (const char* content : {"", "null", "[]", " [ ] \n"}) {
    auto store = Store::Open(dir.Write("devices.json", content));
    ASSERT_TRUE(store) << content;
    EXPECT_TRUE((*store)->All().empty()) << content;
  }
}

TEST(Store, MalformedFileFailsToOpenAndAFailedReloadKeepsTheRegistry) {
  TempDir dir("devstore");
  const char* bad[] = {"{",     "{}",   "[1]", R"([{"keyId": 5}])", R"([{"psk": true}])",
                       "[] []", "\"x\""};
  for (const char* content : bad) {
    auto store = Store::Open(dir.Write("devices.json", content));
    ASSERT_FALSE(store) << content;
    EXPECT_EQ(store.error().message.rfind("devstore: devices.json: ", 0), 0u)
        << store.error().message;
  }
  const std::string path = dir.Write("devices.json", R"([{"keyId": "a"}])");
  auto store = Store::Open(path);
  ASSERT_TRUE(store);
  dir.Write("devices.json", "[{");
  EXPECT_FALSE((*store)->Reload());
  EXPECT_TRUE((*store)->Lookup("a"));
}

TEST(Store, FailedWriteKeepsTheDeviceInMemory) {
  TempDir dir("devstore");
  // A folder where the temporary file should go.
  dir.Write("devices.json.tmp/x", "");
  auto store = Store::Open(dir.Path() + "/devices.json");
  ASSERT_TRUE(store);
  auto r = (*store)->Add("a", "n", "p", "", "s", "t");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("devices.json.tmp: Is a directory"), std::string::npos)
      << r.error().message;
  EXPECT_TRUE((*store)->Lookup("a"));
  // A path below a file cannot even be opened.
  dir.Write("blocker", "a file where a folder should be");
  EXPECT_FALSE(Store::Open(dir.Path() + "/blocker/devices.json"));
}

TEST(RegistryPoller, ReloadsOnceWhenTheFileGetsNewer) {
  TempDir dir("devstore");
  const std::string path = dir.Write("devices.json", "[]");
  Backdate(path);
  auto store = Store::Open(path);
  ASSERT_TRUE(store);
  RegistryPoller poller(*store);
  EXPECT_FALSE(poller.Poll());  // unchanged

  // Our own Add is seen like a hand edit.
  ASSERT_TRUE((*store)->Add("a", "n", "p", "", "s", "t"));
  auto r = poller.Poll();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(poller.Poll());  // once only

  // A hand edit that removes the device and breaks the file: reported, registry kept, and the
  // broken version is not retried until the file changes again.
  dir.Write("devices.json", "[oops");
  r = poller.Poll();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE((*store)->Lookup("a"));
  EXPECT_FALSE(poller.Poll());

  // The file gone: nothing to do.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_FALSE(poller.Poll());
}

TEST(RegistryPoller, SeesAFileCreatedAfterItStarted) {
  TempDir dir("devstore");
  const std::string path = dir.Path() + "/devices.json";
  auto store = Store::Open(path);
  ASSERT_TRUE(store);
  RegistryPoller poller(*store);
  EXPECT_FALSE(poller.Poll());
  dir.Write("devices.json", R"([{"keyId": "hand-made"}])");
  auto r = poller.Poll();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*store)->Lookup("hand-made"));
}

// The task itself: it polls on its interval, reports reloads, and ends with its context.
TEST(Watch, ReportsAHandEditAndStopsWithItsContext) {
  TempDir dir("devstore");
  const std::string path = dir.Path() + "/devices.json";
  auto store = Store::Open(path);
  ASSERT_TRUE(store);

  std::mutex mu;
  std::condition_variable cv;
  int reloads = 0;
  bool finished = false;
  boost::asio::io_context io;
  auto ctx = util::Context::WithCancel(util::Context::Background());
  boost::asio::co_spawn(io,
                        Watch(*store, ctx, std::chrono::milliseconds(10),
                              [&](const util::Result<void>& r) {
                                std::lock_guard lk(mu);
                                reloads += r.ok() ? 1 : 100;
                                cv.notify_all();
                              }),
                        [&](std::exception_ptr) {
                          std::lock_guard lk(mu);
                          finished = true;
                          cv.notify_all();
                        });
  io.poll();  // the task notes the (missing) file and waits for its first tick
  std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });

  // Replaced in one step, so no poll sees a half-written file.
  ASSERT_TRUE(platform::WriteFileAtomicPrivate(path, R"([{"keyId": "k1", "name": "phone"}])"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return reloads > 0; }));
    EXPECT_EQ(reloads, 1);
  }
  EXPECT_TRUE((*store)->Lookup("k1"));
  ctx->Cancel();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return finished; }));
  }
  io.stop();
  runner.join();
}

TEST(StateDir, FollowsTheVariableElseHome) {
  const char* old_dir = std::getenv("TIDELINK_E2EE_DIR");
  const std::string saved_dir = old_dir ? old_dir : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("TIDELINK_E2EE_DIR", "/srv/e2ee", 1);
  EXPECT_EQ(StateDir().value(), "/srv/e2ee");
  setenv("TIDELINK_E2EE_DIR", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(StateDir().value(), "/home/u/.codex/bridge");
  unsetenv("HOME");
  auto r = StateDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "$HOME is not defined");
  setenv("HOME", saved_home.c_str(), 1);
  if (old_dir)
    setenv("TIDELINK_E2EE_DIR", saved_dir.c_str(), 1);
  else
    unsetenv("TIDELINK_E2EE_DIR");
}

}  // namespace
}  // namespace tidelink::devstore
