// `tideport serve` switching encryption on at start: the state directory, the enrollment key and
// the refusals to start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>

#include "support/paths.h"
#include "support/serve_process.h"

namespace tidelink {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

using testing::ReadAll;

TEST(E2EEStart, OnlyExactlyOneSwitchesItOn) {
  testing::TempDir dir("e2ee-off");
  // Only the exact value "1" switches encryption on; "true", "yes", "01" and empty leave it off,
  // which shows in no E2EE line on stdout, a plain registerPush getting its plain reply, and no
  // state directory.
  for (const char* value : {"true", "yes", "01", ""}) {
    std::string why;
    auto s = testing::ServeProcess::Start(
        {.env = {{"TIDELINK_E2EE", value}, {"TIDELINK_E2EE_DIR", dir.Path() + "/state"}}}, &why);
    ASSERT_NE(s, nullptr) << why;
    EXPECT_EQ(s->child().Out().find("E2EE"), std::string::npos) << value;
    std::string err;
    auto phone = s->Connect("secret", &err);
    ASSERT_NE(phone, nullptr) << err;
    ASSERT_TRUE(phone->Send(R"({"type":"registerPush","pushToken":"x"})"));
    EXPECT_TRUE(phone->RecvType("pushRegistered", 5s).has_value()) << value;
  }
  struct stat st {};
  // A non-zero stat result means the path does not exist.
  EXPECT_NE(::stat((dir.Path() + "/state").c_str(), &st), 0) << "no state directory when off";
}

TEST(E2EEStart, FirstStartCreatesThePrivateEnrollmentKey) {
  testing::TempDir dir("e2ee-on");
  // Two missing parent directories check that the state directory is created with its parents.
  const std::string state = dir.Path() + "/a/b/state";
  std::string why;
  auto s = testing::ServeProcess::Start({.env = {{"TIDELINK_E2EE", "1"}, {"TIDELINK_E2EE_DIR", state}}}, &why);
  ASSERT_NE(s, nullptr) << why;
  const std::string enroll = ReadAll(state + "/enroll.json");
  auto v = json::parse(enroll);
  std::string pub(v.at("pub").as_string());
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(v.at("sec").as_string().size(), 44u);
  // The exact file text: two-space indent, "pub" before "sec", no trailing newline.
  EXPECT_EQ(enroll, "{\n  \"pub\": \"" + pub + "\",\n  \"sec\": \"" + std::string(v.at("sec").as_string()) + "\"\n}");
  EXPECT_EQ(s->child().Out().substr(0, s->child().Out().find('\n') + 1),
            "tidelink E2EE active (enroll " + pub.substr(0, 8) + ", state " + state + ")\n");
  struct stat st {};
  ASSERT_EQ(::stat((state + "/enroll.json").c_str(), &st), 0);
  // Only the permission bits are compared: the key file is 0600 and its directory 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(::stat((state + "/devices.json").c_str(), &st), 0) << "no registry before the first pairing";

  // A plain first frame is cut off without any reply.
  std::string err;
  auto phone = s->Connect("secret", &err);
  ASSERT_NE(phone, nullptr) << err;
  ASSERT_TRUE(phone->Send(R"({"type":"list"})"));
  EXPECT_TRUE(phone->WaitClosed(5s).has_value());
  EXPECT_TRUE(s->WaitForErr("audit: e2ee hard-cut first frame conn="));

  // The next start keeps the key.
  s.reset();
  auto again = testing::ServeProcess::Start({.env = {{"TIDELINK_E2EE", "1"}, {"TIDELINK_E2EE_DIR", state}}}, &why);
  ASSERT_NE(again, nullptr) << why;
  EXPECT_EQ(ReadAll(state + "/enroll.json"), enroll);
}

TEST(E2EEStart, ADamagedKeyFileStopsTheStartAndIsLeftAlone) {
  struct Case {
    std::string content, message;
  } cases[] = {
      {"{not json", "corrupt (refusing to overwrite)"},
      {R"({"pub": 5, "sec": "x"})", "corrupt (refusing to overwrite)"},
      {R"({"pub": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "sec": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})",
       "malformed (refusing to overwrite)"},  // a 31-byte secret
  };
  // Each case gets its own directory; the start must exit with code 1, name the file in its error,
  // and leave the file's content unchanged.
  for (const auto& c : cases) {
    testing::TempDir dir("e2ee-bad");
    const std::string path = dir.Write("enroll.json", c.content);
    auto r = tidelink::testing::Run(
        {testing::TideportBin(), "-codex", testing::FixtureBin("fake_appserver"), "serve", "-token", "t",
         "-addr", "127.0.0.1:" + std::to_string(testing::FreePort())},
        {.set = {{"TIDELINK_E2EE", "1"}, {"TIDELINK_E2EE_DIR", dir.Path()}}}, 20s);
    EXPECT_EQ(r.exit_code, 1) << c.content;
    // rfind with position 0 is a starts-with test on stderr.
    EXPECT_EQ(r.err.rfind("e2ee: e2ee enroll key " + path + " ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(path), c.content);
  }

  // With neither TIDELINK_E2EE_DIR nor HOME set there is no state directory to use, and the start
  // fails with an "error: " line.
  auto no_home = tidelink::testing::Run(
      {testing::TideportBin(), "-codex", testing::FixtureBin("fake_appserver"), "serve", "-token", "t"},
      {.set = {{"TIDELINK_E2EE", "1"}}, .unset = {"TIDELINK_E2EE_DIR", "HOME"}}, 20s);
  EXPECT_EQ(no_home.exit_code, 1);
  EXPECT_EQ(no_home.err.rfind("error: ", 0), 0u) << no_home.err;
}

}  // namespace
}  // namespace tidelink
