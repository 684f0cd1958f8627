// `tideport serve` /file: authentication, refusals, file serving with ranges and conditions, and
// images staged from thread reads and notifications fetched back through it.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "support/serve_process.h"

namespace tidelink {
namespace {

using namespace std::chrono_literals;
using testing::HttpGet;
using testing::HttpRequest;
using testing::ServeProcess;
using testing::TempDir;
namespace json = boost::json;

// The eight-byte PNG signature, placed at the start of files that must pass the image content
// check.
const std::string kPngMagic("\x89PNG\r\n\x1a\n", 8);

// Pads magic up to n bytes with a repeating a–z pattern keyed on position, so ranges can be
// checked byte by byte. For example, Bytes(kPngMagic, 10) adds 'i' and 'j' at positions 8 and 9.
std::string Bytes(std::string_view magic, std::size_t n) {
  std::string s(magic);
  while (s.size() < n) s.push_back(static_cast<char>('a' + s.size() % 26));
  return s;
}

std::string B64(std::string_view bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts the terminating NUL, so the last byte is dropped after
  // encoding.
  out.resize(out.size() - 1);
  return out;
}

// Resolves symlinks in the temporary path so it compares equal to resolved paths. If realpath
// fails, the path is returned unchanged.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A server whose home, media root, temporary folder and CODEX_HOME are folders of the test.
class FileEndpoint : public ::testing::Test {
 protected:
  // Most tests start with no script; FileStaging overrides SetUp and starts with its own.
  void SetUp() override { Start(""); }

  void Start(std::string script) {
    d_ = Real(dir_.Path());
    // The .keep files create the home, media and codex folders. tmp is not created here.
    dir_.Write("home/.keep", "");
    dir_.Write("media/.keep", "");
    dir_.Write("codex/.keep", "");
    ServeProcess::Options o;
    o.script = std::move(script);
    // Home doubles as the workspace root, and media is the media root. CODEX_HOME points at codex,
    // whose generated_images folder is created only after start.
    o.env = {{"HOME", d_ + "/home"},
             {"TIDELINK_WORKSPACE_ROOTS", d_ + "/home"},
             {"TIDELINK_MEDIA_ROOTS", d_ + "/media"},
             {"TMPDIR", d_ + "/tmp"},
             {"CODEX_HOME", d_ + "/codex"}};
    std::string why;
    s_ = ServeProcess::Start(o, &why);
    ASSERT_NE(s_, nullptr) << why;
  }

  testing::HttpResponse Get(const std::string& path, const testing::HeaderList& h = {},
                            const std::string& method = "GET") {
    // The path is query-escaped, and the token is always secret.
    return HttpRequest(method, s_->port(), "/file?token=secret&path=" + testing::QueryEscape(path), h);
  }

  TempDir dir_{"file-endpoint"};
  std::string d_;
  std::unique_ptr<ServeProcess> s_;
};

TEST_F(FileEndpoint, WrongTokenIs401WithTheCutPathInTheAuditLine) {
  std::string png = dir_.Write("media/a.png", Bytes(kPngMagic, 100));
  for (const std::string& target :
       std::vector<std::string>{"/file?path=" + testing::QueryEscape(png), "/file?token=nope&path=x"}) {
    auto r = HttpGet(s_->port(), target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "unauthorized\n");
  }
  EXPECT_TRUE(s_->WaitForErr("audit: file auth FAILED from 127.0.0.1:"));
  EXPECT_TRUE(s_->WaitForErr(" path=\"" + png + "\"\n"));
  // A 300-character path ending in a quote. The audit line keeps only the slash and 255 p's, then
  // an ellipsis, so the quote never appears.
  const std::string long_path = "/" + std::string(299, 'p') + "\"";
  (void)HttpGet(s_->port(), "/file?token=bad&path=" + testing::QueryEscape(long_path),
                {{"X-Real-IP", "192.0.2.4"}});
  EXPECT_TRUE(s_->WaitForErr("audit: file auth FAILED from 192.0.2.4 path=\"/" +
                             std::string(255, 'p') + "…\"\n"));
}

TEST_F(FileEndpoint, RefusalsCarryTheirStatusAndReason) {
  dir_.Write("media/notes.txt", "notes");
  dir_.Write("media/fake.png", "not an image at all");
  dir_.Write("elsewhere/o.png", Bytes(kPngMagic, 50));
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "Bad Request\n"},
      {d_ + "/media/notes.txt", 403, "Forbidden\n"},
      {d_ + "/media/fake.png", 403, "Forbidden\n"},
      {d_ + "/elsewhere/o.png", 403, "Forbidden\n"},
      {d_ + "/media/missing.png", 404, "Not Found\n"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_EQ(HttpGet(s_->port(), "/file?token=secret").status, 400);  // no path at all
  auto head = Get(d_ + "/media/missing.png", {}, "HEAD");
  EXPECT_EQ(head.status, 404);
  // HEAD on an error reports the length the GET body would have ("Not Found\n" is 10 bytes) but
  // sends no body.
  EXPECT_EQ(head.headers["Content-Length"], "10");
  EXPECT_EQ(head.body, "");
}

TEST_F(FileEndpoint, ServesTheFileWithRangesAndConditions) {
  const std::string content = Bytes(kPngMagic, 300 * 1024);  // several chunks
  // An upper-case extension in a subfolder is still served as image/png.
  const std::string png = dir_.Write("media/sub/Big.PNG", content);

  auto whole = Get(png);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.headers["Content-Type"], "image/png");
  EXPECT_EQ(whole.headers["Content-Length"], std::to_string(content.size()));
  EXPECT_EQ(whole.headers["Accept-Ranges"], "bytes");
  EXPECT_TRUE(whole.body == content) << "body differs, " << whole.body.size() << " bytes";
  const std::string modified = whole.headers["Last-Modified"];
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

  auto head = Get(png, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["Content-Length"], std::to_string(content.size()));
  EXPECT_TRUE(head.body.empty());

  // bytes=2-5 is inclusive: four bytes starting at offset 2.
  auto part = Get(png, {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["Content-Range"], "bytes 2-5/" + std::to_string(content.size()));
  EXPECT_EQ(part.body, content.substr(2, 4));

  // Two ranges produce a multipart/byteranges body. Each part has its own Content-Range and type,
  // and the body ends with the boundary plus two dashes.
  auto multi = Get(png, {{"Range", "bytes=0-3,100000-100009"}});
  EXPECT_EQ(multi.status, 206);
  const std::string ctype = multi.headers["Content-Type"];
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  const std::string boundary = ctype.substr(ctype.find('=') + 1);
  const std::string size = std::to_string(content.size());
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-3/" + size +
                            "\r\nContent-Type: image/png\r\n\r\n" + content.substr(0, 4) +
                            "\r\n--" + boundary + "\r\nContent-Range: bytes 100000-100009/" + size +
                            "\r\nContent-Type: image/png\r\n\r\n" + content.substr(100000, 10) +
                            "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(multi.headers["Content-Length"], std::to_string(multi.body.size()));

  // A start beyond the file's 307200 bytes gives 416, with the total size in Content-Range.
  auto beyond = Get(png, {{"Range", "bytes=999999999-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["Content-Range"], "bytes */" + size);
  EXPECT_EQ(beyond.body, "invalid range: failed to overlap\n");

  // Echoing Last-Modified gives 304. A date long before the file gives 200 for If-Modified-Since
  // and 412 for If-Unmodified-Since.
  auto same = Get(png, {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_EQ(Get(png, {{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}).status, 200);
  EXPECT_EQ(Get(png, {{"If-Unmodified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}).status, 412);

  // Any method is answered like GET.
  auto post = Get(png, {{"Range", "bytes=0-7"}}, "POST");
  EXPECT_EQ(post.status, 206);
  EXPECT_EQ(post.body, kPngMagic);

  // A link from outside the roots into them is served; a video by its own type.
  std::string mp4 = dir_.Write("media/clip.mp4", std::string("\0\0\0\x18"
                                                             "ftypmp42",
                                                             12) +
                                                     "....");
  // The link sits in d_ itself, outside every root, and points into media.
  ASSERT_EQ(::symlink(mp4.c_str(), (d_ + "/link.mp4").c_str()), 0);
  auto video = Get(d_ + "/link.mp4");
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.headers["Content-Type"], "video/mp4");
}

TEST_F(FileEndpoint, CodexImageFolderCreatedAfterStartIsAdmitted) {
  // generated_images did not exist when the server started.
  std::string img = dir_.Write("codex/generated_images/thread/ig_1.png", Bytes(kPngMagic, 64));
  auto r = Get(img);
  EXPECT_EQ(r.status, 200) << r.body;
  // Elsewhere under CODEX_HOME stays refused.
  EXPECT_EQ(Get(dir_.Write("codex/sessions/x.png", Bytes(kPngMagic, 64))).status, 403);
}

// Overrides SetUp to do nothing, so each test calls Start with its own script.
class FileStaging : public FileEndpoint {
 protected:
  void SetUp() override {}
};

TEST_F(FileStaging, ReadAndEventCarryPathsThatFileServes) {
  // The 30000-byte image is big enough to be staged to a file; the 300-byte one stays inline in
  // the read.
  const std::string png = Bytes(kPngMagic, 30000);
  const std::string small = B64(Bytes(kPngMagic, 300));
  const std::string item =
      R"({"type": "imageGeneration", "id": "ig", "result": ")" + B64(png) + R"("})";
  Start(
      R"({"on": "thread/read", "match": {"threadId": "T"}, "result": {"thread": {"id": "T", "turns": [{"id": "u1", "items": [)" +
      item + R"(, {"type": "imageGeneration", "id": "small", "result": ")" + small +
      R"("}]}]}}})"
      "\n"
      R"({"on": "thread/read", "match": {"threadId": "plain"}, "result": {"thread": {"id": "plain", "turns": [ {"id": "u1", "items": [{"type": "agentMessage", "text": "imageUrl"}]}]}, "z": 1, "a": 2}})"
      "\n");
  ASSERT_NE(s_, nullptr);
  std::string err;
  auto phone = s_->Connect("secret", &err);
  ASSERT_NE(phone, nullptr) << err;

  ASSERT_TRUE(phone->Send(R"({"type": "read", "threadId": "T"})"));
  auto msg = phone->RecvType("thread");
  ASSERT_TRUE(msg.has_value());
  // The read stays under 2000 bytes, so the large Base64 result was taken out of it.
  EXPECT_LT(msg->size(), 2000u);
  auto items = json::parse(*msg).at("thread").at("thread").at("turns").at(0).at("items");
  EXPECT_TRUE(items.at(0).at("result") == "") << "Base64 left in the read";
  EXPECT_EQ(items.at(1).at("result"), json::value(small));  // small images stay inline
  ASSERT_TRUE(items.at(0).as_object().contains("resultPath"));
  std::string path(items.at(0).at("resultPath").as_string());
  // Staged files go under the server's TMPDIR, in tidelink-mediacache.
  EXPECT_TRUE(path.starts_with(d_ + "/tmp/tidelink-mediacache/")) << path;
  auto served = Get(path);
  EXPECT_EQ(served.status, 200);
  // Fetching the staged path returns the original decoded bytes.
  EXPECT_TRUE(served.body == png);

  // Nothing staged: the document goes out as the app-server wrote it, key order included.
  ASSERT_TRUE(phone->Send(R"({"type": "read", "threadId": "plain"})"));
  auto plain = phone->RecvType("thread");
  ASSERT_TRUE(plain.has_value());
  // z still comes before a, so the document was not re-sorted.
  EXPECT_NE(
      plain->find(
          R"({"id":"u1","items":[{"type":"agentMessage","text":"imageUrl"}]}]},"z":1,"a":2})"),
      std::string::npos)
      << *plain;

  // A generated image in a notification reaches phones as the same path.
  s_->Control(R"({"send": {"method": "item/completed", "params": {"threadId": "T", "item": )" +
              item + "}}}");
  auto event = phone->RecvType("event");
  ASSERT_TRUE(event.has_value());
  EXPECT_LT(event->size(), 2000u);
  auto ev = json::parse(*event);
  EXPECT_EQ(ev.at("method"), "item/completed");
  EXPECT_TRUE(ev.at("params").at("item").at("result") == "") << "Base64 left in the event";
  EXPECT_EQ(ev.at("params").at("item").at("resultPath"), json::value(path));
}

}  // namespace
}  // namespace tidelink
