// Which files may leave the machine: media roots from the environment, path resolution against
// them, and the signature check.
#include "bridge/media.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/subprocess.h"

namespace tidelink::bridge {
namespace {

using testing::TempDir;

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);

std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LooksLikeMedia, EachSignatureNeedsItsWholeLength) {
  struct Case {
    std::string head;
    bool media;
  } cases[] = {
      {kPng, true},
      {kPng.substr(0, 7), false},  // PNG needs all 8 bytes
      {kJpeg.substr(0, 3), true},
      {"GIF87a", true},
      {"GIF89a", true},
      {"GIF88a", false},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
      {"BM", true},
      {"B", false},
      {std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       true},
      {std::string("\0\0\0\x18"
                   "ftyp",
                   8),
       true},
      {std::string("\x1a\x45\xdf\xa3", 4), true},
      {"hello, world", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LooksLikeMedia(c.head), c.media) << ::testing::PrintToString(c.head);
}

TEST(HasMediaExt, LowerCasedExtensionOfTheLastComponent) {
  EXPECT_TRUE(HasMediaExt("/a/b.PNG"));
  EXPECT_TRUE(HasMediaExt("/a/b.tar.WebM"));
  EXPECT_TRUE(HasMediaExt("x.m4v"));
  EXPECT_FALSE(HasMediaExt("/a.png/b"));
  EXPECT_FALSE(HasMediaExt("/a/b.txt"));
  EXPECT_FALSE(HasMediaExt("/a/png"));
  EXPECT_FALSE(HasMediaExt("/a/b.png.txt"));
}

// A media root D/media with files, a sibling D/media2 and a folder outside every root.
class ResolveMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = Real(dir_.Path());
    media_ = d_ + "/media";
    dir_.Write("media/a.PNG", kPng);
    dir_.Write("media/jpeg-as.png", kJpeg);
    dir_.Write("media/png-as.txt", kPng);
    dir_.Write("media/text-as.png", "just some text here");
    dir_.Write("media/bm.png", "BM");
    dir_.Write("media/empty.png", "");
    dir_.Write("media/notes.txt", "notes");
    dir_.Write("media/x.jpg", kJpeg);
    dir_.Write("media2/x.jpg", kJpeg);
    dir_.Write("outside/o.png", kPng);
    ::mkdir((media_ + "/dir.png").c_str(), 0700);
    ::symlink((d_ + "/outside/o.png").c_str(), (media_ + "/leak.png").c_str());
    ::symlink((media_ + "/a.PNG").c_str(), (d_ + "/outside/in.png").c_str());
    ::symlink((media_ + "/notes.txt").c_str(), (media_ + "/disguised.png").c_str());
    ::symlink((d_ + "/nowhere.png").c_str(), (media_ + "/broken.png").c_str());
    roots_ = {{media_, false}};
  }

  MediaResolution R(const std::string& p) { return ResolveMedia(p, roots_); }

  TempDir dir_{"media"};
  std::string d_, media_;
  std::vector<MediaRoot> roots_;
};

TEST_F(ResolveMediaTest, StatusForEachKindOfPath) {
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"", 400},
      {std::string("/a\0b.png", 8), 400},
      {media_ + "/a.PNG", 200},          // upper-case extension
      {media_ + "//sub/../a.PNG", 200},  // cleaned lexically first
      {media_ + "/missing.png", 404},    // extension before existence...
      {media_ + "/missing.txt", 403},    // ...so a missing .txt is refused
      {media_ + "/png-as.txt", 403},     // a PNG under a name that is not media
      {media_ + "/text-as.png", 403},    // wrong signature
      {media_ + "/jpeg-as.png", 200},    // extension and signature are tested apart
      {media_ + "/bm.png", 200},         // two bytes are enough for BMP
      {media_ + "/empty.png", 403},
      {media_ + "/dir.png", 404},        // a folder named like an image
      {media_ + "/leak.png", 403},       // link inside a root pointing out
      {d_ + "/outside/in.png", 200},     // link outside pointing in
      {media_ + "/disguised.png", 403},  // x.png -> notes.txt
      {media_ + "/broken.png", 404},
      {media_ + "/x.jpg", 200},
      {d_ + "/media2/x.jpg", 403},  // sibling that shares the root's prefix
      {d_ + "/outside/o.png", 403},
  };
  for (const auto& c : cases) {
    auto r = R(c.path);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.path);
    EXPECT_EQ(r.path.empty(), c.status != 200) << c.path;
  }
  // The resolved path is what is served: the link's target, not the link.
  EXPECT_EQ(R(d_ + "/outside/in.png").path, media_ + "/a.PNG");
}

TEST_F(ResolveMediaTest, RelativePathsAreTakenFromTheCurrentDirectory) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((d_ + "/outside").c_str()), 0);
  auto in = R("../media/x.jpg");
  auto out = R("o.png");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.path, media_ + "/x.jpg");
  EXPECT_EQ(out.status, 403);
}

TEST_F(ResolveMediaTest, APendingRootAdmitsFilesOnceItExists) {
  std::string later = d_ + "/codex/generated_images";
  roots_.push_back({later, true});
  EXPECT_EQ(R(later + "/t/img.png").status, 404);
  dir_.Write("codex/generated_images/t/img.png", kPng);
  auto r = R(later + "/t/img.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.path, later + "/t/img.png");
  EXPECT_TRUE(PathAllowed(later, roots_));
  EXPECT_FALSE(PathAllowed(later + "2/x.png", roots_));
}

TEST(MediaRoots, OrderFromTheEnvironment) {
  TempDir dir("roots");
  const std::string d = Real(dir.Path());
  for (const char* sub :
       {"home/.codex/computer-use", "ws", "m1", "m;2", "tmp/tidelink-attachments", "ch"}) {
    dir.Write(std::string(sub) + "/keep", "");
  }
  ScopedEnv env;
  env.Set("HOME", d + "/home");
  env.Set("TIDELINK_WORKSPACE_ROOTS", d + "/ws;" + d + "/gone");
  env.Set("TIDELINK_MEDIA_ROOTS", d + "/m1;\"" + d + "/m;2\";;" + d + "/missing");
  env.Set("CODEX_HOME", d + "/ch");
  env.Set("TMPDIR", d + "/tmp");

  std::string cache = MediaCacheDir();
  ASSERT_EQ(cache, d + "/tmp/tidelink-mediacache");
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto roots = MediaRoots(cache);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& r : roots) got.emplace_back(r.path, r.pending);
  std::vector<std::pair<std::string, bool>> want = {
      {d + "/ws", false},
      {d + "/m1", false},
      {d + "/m;2", false},
      {d + "/home/.codex/generated_images", true},  // not there yet: kept, resolved later
      {d + "/home/.codex/computer-use", false},
      {d + "/ch/generated_images", true},
      {d + "/ch/computer-use", true},
      {d + "/tmp/tidelink-attachments", false},
      {cache, false},
  };
  EXPECT_EQ(got, want);

  // Without workspace roots the home folder is the first root; without an attachments folder
  // and CODEX_HOME those roots are absent.
  env.Set("TIDELINK_WORKSPACE_ROOTS", std::nullopt);
  env.Set("TIDELINK_MEDIA_ROOTS", std::nullopt);
  env.Set("CODEX_HOME", std::nullopt);
  ASSERT_EQ(::unlink((d + "/tmp/tidelink-attachments/keep").c_str()), 0);
  ASSERT_EQ(::rmdir((d + "/tmp/tidelink-attachments").c_str()), 0);
  got.clear();
  for (const auto& r : MediaRoots("")) got.emplace_back(r.path, r.pending);
  want = {{d + "/home", false},
          {d + "/home/.codex/generated_images", true},
          {d + "/home/.codex/computer-use", false}};
  EXPECT_EQ(got, want);
}

TEST(MediaCacheDir, RefusesAFolderOthersCanWriteInto) {
  TempDir dir("cache");
  ScopedEnv env;
  env.Set("TMPDIR", dir.Path());
  ::mkdir((dir.Path() + "/tidelink-mediacache").c_str(), 0777);
  ::chmod((dir.Path() + "/tidelink-mediacache").c_str(), 0777);
  EXPECT_EQ(MediaCacheDir(), "");
  env.Set("TMPDIR", "/proc/no-such-place");
  EXPECT_EQ(MediaCacheDir(), "");
}

}  // namespace
}  // namespace tidelink::bridge
