// The working-directory guard, the decision mapping and image scrubbing.
#include "bridge/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "bridge/approvals.h"
#include "bridge/scrub.h"
#include "support/subprocess.h"

namespace tidelink::bridge {
namespace {

// A home folder with projects, protected folders, links and a file; HOME points at it.
class WorkspaceTest : public ::testing::Test {
 protected:
  // Builds projects, protected folders (.ssh, .config, Library/Keychains), a file, and two links:
  // proj/innocent leads into .ssh, outside-link leads to proj/app.
  void SetUp() override {
    for (const char* f : {"proj/app/.keep", ".ssh/keys/.keep", ".config/x/.keep", "Library/Keychains/.keep",
                          "Work/app/.keep", "Workshop/.keep", "file.txt", "other/.keep"})
      home_.Write(f, "");
    ::symlink((home_.Path() + "/.ssh").c_str(), (home_.Path() + "/proj/innocent").c_str());
    ::symlink((home_.Path() + "/proj/app").c_str(), (home_.Path() + "/outside-link").c_str());
    ::setenv("HOME", home_.Path().c_str(), 1);
    ::unsetenv("TIDELINK_WORKSPACE_ROOTS");
    // The temporary path may pass through a symlink; ValidateCwd returns resolved paths, so
    // expectations use the resolved home.
    char buf[PATH_MAX];
    real_ = ::realpath(home_.Path().c_str(), buf);
  }
  void TearDown() override {
    ::unsetenv("HOME");
    ::unsetenv("TIDELINK_WORKSPACE_ROOTS");
  }
  std::string H(const std::string& rel) const { return real_ + "/" + rel; }
  // Turns the result into one string, "ok " plus the resolved path or the error message, so cases
  // compare with a single EXPECT_EQ.
  std::string Check(const std::string& cwd) {
    auto r = ValidateCwd(cwd);
    return r ? "ok " + r.value() : r.error().message;
  }

  testing::TempDir home_{"home"};
  std::string real_;
};

// Blank input is accepted with an empty path, meaning no working directory. Links are resolved
// before the checks, so proj/innocent is refused as .ssh, and proj/.. is caught as the home root
// itself.
TEST_F(WorkspaceTest, DefaultRootIsHomeWithoutItsRootAndProtectedFolders) {
  struct Case {
    std::string cwd, want;
  } cases[] = {
      {"", "ok "},
      {"   ", "ok "},
      {std::string("a\0b", 3), "path contains NUL"},
      {real_, "must be a project subdirectory, not the home root"},
      {real_ + "/proj/..", "must be a project subdirectory, not the home root"},
      {H(".ssh"), "is a protected directory"},
      {H(".SSH"), "does not exist"},  // letter case matters to the file system here
      {H(".ssh/keys"), "is a protected directory"},
      {H("proj/innocent"), "is a protected directory"},  // a link into .ssh
      {H(".config/x"), "is a protected directory"},
      {H("Library/Keychains"), "is a protected directory"},
      {H("proj/app"), "ok " + H("proj/app")},
      {H("proj//app/./"), "ok " + H("proj/app")},
      {H("outside-link"), "ok " + H("proj/app")},
      {H("missing"), "does not exist"},
      {H("file.txt"), "not a directory"},
      {"/", "outside the allowed workspace root(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.cwd), c.want) << c.cwd;
}

// Roots are split on ';', a quoted entry may contain ';', empty entries are skipped, and roots
// that do not resolve are dropped. Workshop is refused because a root only admits itself and paths
// below it at a '/' boundary.
TEST_F(WorkspaceTest, ConfiguredRootsAdmitThemselvesAndBelowButNotSiblings) {
  ::setenv("TIDELINK_WORKSPACE_ROOTS", (H("Work") + ";\"" + H("missing;x") + "\";;").c_str(), 1);
  EXPECT_EQ(WorkspaceRoots(), std::vector<std::string>{H("Work")});
  EXPECT_EQ(Check(H("Work")), "ok " + H("Work"));
  EXPECT_EQ(Check(H("Work/app")), "ok " + H("Work/app"));
  EXPECT_EQ(Check(H("Workshop")), "outside the allowed workspace root(s)");
  EXPECT_EQ(Check(H("proj/app")), "outside the allowed workspace root(s)");

  // Roots that all fail to resolve fall back to home.
  ::setenv("TIDELINK_WORKSPACE_ROOTS", "/nonexistent/a;/nonexistent/b", 1);
  // When no root resolves, the list falls back to the resolved home.
  EXPECT_EQ(WorkspaceRoots(), std::vector<std::string>{real_});
  EXPECT_EQ(Check(H("proj/app")), "ok " + H("proj/app"));
}

// Relative paths are resolved against the process's working directory; the test restores it
// afterwards.
TEST_F(WorkspaceTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(H("proj").c_str()), 0);
  EXPECT_EQ(Check("app"), "ok " + H("proj/app"));
  EXPECT_EQ(Check("../.ssh"), "is a protected directory");
  ASSERT_EQ(::chdir(old), 0);
}

TEST(PathHelpers, CleanSameAndUnder) {
  // "." and empty components vanish and ".." removes the component before it. At the root ".."
  // stays at "/", while a relative path keeps a leading "..".
  EXPECT_EQ(CleanPath("/a/b/../c/./d//"), "/a/c/d");
  EXPECT_EQ(CleanPath("/../.."), "/");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  // DirIsOrUnder compares without regard to letter case but still requires a '/' boundary, so
  // .sshx is not under .ssh.
  EXPECT_TRUE(DirIsOrUnder("/Home/U/.SSH/x", "/home/u/.ssh"));
  EXPECT_FALSE(DirIsOrUnder("/home/u/.sshx", "/home/u/.ssh"));
  // SameDir ignores case even for paths that do not exist.
  EXPECT_TRUE(SameDir("/nonexistent/ABC", "/nonexistent/abc"));
  EXPECT_EQ(SplitRootList("\"/a;b\";/c;;"), (std::vector<std::string>{"/a;b", "/c"}));
}

// Only the exact lower-case yes words approve. item/ methods answer accept or decline;
// execCommandApproval, applyPatchApproval and names ending in ExecCommand or ApplyPatch answer
// approved or denied. "execcommandApproval" differs only in case and gets the accept vocabulary.
TEST(ClampDecision, OnlyTheYesWordsApprove) {
  struct Case {
    const char* method;
    const char* decision;
    const char* want;
  } cases[] = {
      {"item/commandExecution/requestApproval", "accept", "accept"},
      {"item/commandExecution/requestApproval", "allow", "accept"},
      {"item/fileChange/requestApproval", "yes", "accept"},
      {"item/fileChange/requestApproval", "Yes", "decline"},
      {"item/fileChange/requestApproval", "", "decline"},
      {"item/fileChange/requestApproval", "acceptForSession", "decline"},
      {"applyPatchApproval", "yes", "approved"},
      {"execCommandApproval", "approved", "approved"},
      {"x/ExecCommand", "approve", "approved"},
      {"x/ApplyPatch", "no", "denied"},
      {"execcommandApproval", "yes", "accept"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClampDecision(c.method, c.decision), c.want) << c.method << " " << c.decision;
}

// Each whole base64 data URL with a media type and non-empty data becomes the jpeg placeholder;
// the 5000-byte pad puts every input over the size limit.
TEST(StripImageData, ReplacesWholeBase64DataUrlsInLargePayloads) {
  const std::string pad(5000, ' ');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a data:image/png;base64,AAAA+/== b" + pad, "a data:image/jpeg;base64,_stripped_ b" + pad},
      {"data:image/svg+xml;base64,PHN2Zz4=\\u003e" + pad, "data:image/jpeg;base64,_stripped_\\u003e" + pad},
      {"data:image/;base64,AAAA" + pad, ""},        // no media type: no match
      {"data:image/png;base64," + pad, ""},         // no Base64 text: no match
      {"data:image/png,AAAA" + pad, ""},            // not Base64-encoded
      {"x data:image/data:image/gif;base64,R0lG y" + pad, "x data:image/data:image/jpeg;base64,_stripped_ y" + pad},
  };
  // An empty want means no change is expected, and out is then not compared.
  for (const auto& c : cases) {
    std::string out;
    bool changed = StripImageData(c.in, out);
    EXPECT_EQ(changed, !c.want.empty()) << c.in.substr(0, 40);
    if (changed) EXPECT_EQ(out, c.want);
  }
  std::string out;
  // The same image in a 26-byte payload is below the limit and is left alone.
  EXPECT_FALSE(StripImageData("data:image/png;base64,AAAA", out)) << "small payloads are left alone";
}

}  // namespace
}  // namespace tidelink::bridge
