// Staging large inline images from thread documents and notifications into the media cache.
#include "bridge/mediastrip.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "support/subprocess.h"
#include "util/strings.h"
#include "util/token.h"

namespace tidelink::bridge {
namespace {

namespace json = boost::json;
using testing::TempDir;

// libsodium's encoded length includes a terminating NUL, so the buffer is sized for it and the NUL
// is cut off afterwards. The original, padded variant is used, as in the data URLs below.
std::string B64(std::string_view bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// `n` bytes that begin with `magic` and go on with a pattern that differs per seed.
std::string Image(std::string_view magic, std::size_t n, char seed = 'a') {
  // The filler cycles through 23 values starting at seed, so different seeds give different bytes
  // and therefore different hashed file names. substr trims a magic longer than n.
  std::string s(magic);
  while (s.size() < n) s.push_back(static_cast<char>(seed + s.size() % 23));
  return s.substr(0, n);
}

const std::string kPngMagic("\x89PNG\r\n\x1a\n", 8);
const std::string kJpegMagic("\xff\xd8\xff\xe0", 4);
const std::string kWebpMagic("RIFF\x10\0\0\0WEBPVP8 ", 16);

// 12,288 bytes encode to exactly 16,384 Base64 characters.
const std::string kPng = Image(kPngMagic, 12288);

// Yields an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists the entry names, skipping any that start with a dot, which excludes . and .. as well.
// Returns empty when the folder cannot be opened.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Puts the item at thread.turns[0].items[0], the spot FirstItem reads it back from.
std::string ThreadWith(const json::value& item) {
  json::object doc{
      {"thread",
       {{"id", "T"}, {"turns", json::array{{{"id", "u1"}, {"items", json::array{item}}}}}}}};
  return json::serialize(doc);
}

const json::value& FirstItem(const json::value& doc) {
  return doc.at("thread").at("turns").at(0).at("items").at(0);
}

class StripTest : public ::testing::Test {
 protected:
  // Each test gets its own empty temporary folder as the cache, so file counts measure only what
  // that test staged.
  TempDir dir_{"stage"};
  const std::string& cache() const { return dir_.Path(); }
};

// Exactly 16,384 Base64 characters are not staged: the call returns false and leaves out as it
// was, so staging needs strictly more.
TEST_F(StripTest, ImageGenerationResultAtAndOverTheThreshold) {
  const std::string at = B64(kPng);
  ASSERT_EQ(at.size(), 16384u);
  std::string out = "untouched";
  EXPECT_FALSE(
      StripInlineMedia(ThreadWith({{"type", "imageGeneration"}, {"result", at}}), cache(), out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(Files(cache()).empty());

  // One byte more (a line feed inside the text, which staging ignores) is staged.
  const std::string over = at.substr(0, 100) + "\n" + at.substr(100);
  // The staged item keeps its other members and gets an emptied result. It also gets a resultPath
  // naming a file in the cache: the lower-hex first 8 bytes of the decoded image's SHA-256 plus
  // the sniffed extension, written with mode 0600.
  ASSERT_TRUE(StripInlineMedia(
      ThreadWith({{"type", "imageGeneration"}, {"id", "ig"}, {"result", over}}), cache(), out));
  auto item = FirstItem(json::parse(out));
  EXPECT_EQ(item.at("result"), "");
  EXPECT_EQ(item.at("id"), "ig");
  std::string path(item.at("resultPath").as_string());
  EXPECT_EQ(path, cache() + "/" + util::HexLower(util::Sha256(kPng).substr(0, 8)) + ".png");
  EXPECT_EQ(ReadFile(path), kPng);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Files(cache()).size(), 1u);  // no temporary file left behind
}

// The decoded bytes, not the data URL's label, choose what is staged, so a WebP labelled PNG is
// stored as .webp. Staging replaces the URL with an absolute path under the same member name.
TEST_F(StripTest, EachRecognisedKindAndWhatStaysInline) {
  const std::string gif = Image("GIF89a", 13000, 'g');
  const std::string webp = Image(kWebpMagic, 13000, 'w');
  std::string jpeg_b64 = B64(Image(kJpegMagic, 13000, 'j'));
  // Scatters CRLF pairs through the encoded JPEG, so decoding must skip line breaks.
  for (std::size_t i = 76; i < jpeg_b64.size(); i += 77) jpeg_b64.insert(i, "\r\n");
  const std::string bmp = B64(Image("BM", 13000, 'b'));
  const std::string long_text(20000, 'A');

  json::object item{
      {"type", "userMessage"},
      {"content",
       json::array{
           {{"type", "image"}, {"image_url", "data:image/jpeg;base64," + jpeg_b64}},
           {{"type", "image"}, {"imageUrl", "data:image/gif;base64," + B64(gif)}},
           {{"type", "image"},
            {"imageUrl", "data:image/png;base64," + B64(webp)}},  // the bytes decide
           {{"type", "image"}, {"image_url", "data:image/bmp;base64," + bmp}},
           {{"type", "image"}, {"image_url", "data:image/png,%89PNG" + long_text}},  // not Base64
           {{"type", "image"}, {"imageUrl", "data:image/png" + long_text}},          // no comma
           {{"type", "image"}, {"imageUrl", "data:image/png;base64,short"}},         // too short
           {{"type", "image"}, {"url", "data:image/gif;base64," + B64(gif)}},        // other member
       }},
      {"more", {{"type", "imageGeneration"}, {"result", bmp}}},  // BMP is not staged
  };
  std::string out;
  ASSERT_TRUE(StripInlineMedia(ThreadWith(item), cache(), out));
  auto content = FirstItem(json::parse(out)).at("content").as_array();
  // A staged value is an absolute path: it starts with / and ends with the sniffed extension.
  auto ends = [](const json::value& v, const std::string& ext) {
    return v.is_string() && v.as_string().starts_with("/") && v.as_string().ends_with(ext);
  };
  EXPECT_TRUE(ends(content[0].at("image_url"), ".jpg")) << content[0];
  EXPECT_TRUE(ends(content[1].at("imageUrl"), ".gif")) << content[1];
  EXPECT_TRUE(ends(content[2].at("imageUrl"), ".webp")) << content[2];
  EXPECT_EQ(content[3].at("image_url"), json::value("data:image/bmp;base64," + bmp));
  EXPECT_EQ(content[4].at("image_url"), json::value("data:image/png,%89PNG" + long_text));
  EXPECT_EQ(content[5].at("imageUrl"), json::value("data:image/png" + long_text));
  EXPECT_EQ(content[6].at("imageUrl"), "data:image/png;base64,short");
  EXPECT_TRUE(content[7].at("url").as_string().starts_with("data:image/gif;base64,"));
  EXPECT_EQ(FirstItem(json::parse(out)).at("more").at("result"), json::value(bmp));
  EXPECT_EQ(ReadFile(std::string(content[1].at("imageUrl").as_string())), gif);
  // There are three files, the JPEG, GIF and WebP. The GIF under the url member is not staged, and
  // BMP is never written.
  EXPECT_EQ(Files(cache()).size(), 3u);
}

// Identical results anywhere in one document share one cache file, because the name comes from the
// content hash.
TEST_F(StripTest, TheSameImageTwiceIsOneFileWrittenOnce) {
  const std::string b64 = B64(Image(kPngMagic, 20000));
  json::object item{
      {"type", "imageGeneration"},
      {"result", b64},
      {"nested", json::array{{{"deeper", {{"type", "imageGeneration"}, {"result", b64}}}}}}};
  const std::string doc = ThreadWith(item);
  std::string first, second;
  ASSERT_TRUE(StripInlineMedia(doc, cache(), first));
  auto files = Files(cache());
  ASSERT_EQ(files.size(), 1u);
  const std::string path = cache() + "/" + files[0];
  auto v = FirstItem(json::parse(first));
  EXPECT_EQ(v.at("resultPath"), json::value(path));
  EXPECT_EQ(v.at("nested").at(0).at("deeper").at("resultPath"), json::value(path));

  // A second read finds the file by name and size and does not write it again.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  // Setting the file's time back to 1000 seconds lets the test see whether the second pass rewrote
  // it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  ASSERT_TRUE(StripInlineMedia(doc, cache(), second));
  EXPECT_EQ(first, second);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
}

// Each refused input returns false, leaves out untouched and writes nothing. The inputs are an
// empty cache path, a top-level array, text after the object, and a large string in an
// agentMessage item.
TEST_F(StripTest, DocumentsLeftAlone) {
  const std::string big = B64(Image(kPngMagic, 20000));
  const std::string gen = R"({"type":"imageGeneration","result":")" + big + "\"}";
  std::string out = "untouched";
  EXPECT_FALSE(StripInlineMedia(gen, "", out));                   // no cache folder
  EXPECT_FALSE(StripInlineMedia("[" + gen + "]", cache(), out));  // not an object
  EXPECT_FALSE(StripInlineMedia(gen + ",", cache(), out));        // not JSON
  EXPECT_FALSE(StripInlineMedia(R"({"type":"agentMessage","text":")" + big + "\"}", cache(), out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(Files(cache()).empty());
  // The same object succeeds once a cache folder is given, so the refusals above come from the
  // document or the folder, not the payload.
  EXPECT_TRUE(StripInlineMedia(gen, cache(), out));
}

// In notifications only imageGeneration results are staged. result is emptied and resultPath is
// added, while other members such as savedPath pass through unchanged.
TEST_F(StripTest, NotificationsStageGeneratedImagesOnly) {
  const std::string png = Image(kPngMagic, 20000);
  json::object completed{{"threadId", "T"},
                         {"turnId", "u"},
                         {"item",
                          {{"type", "imageGeneration"},
                           {"id", "ig"},
                           {"result", B64(png)},
                           {"savedPath", "/somewhere/ig.png"}}}};
  std::string out;
  ASSERT_TRUE(StageNotificationImages(json::serialize(completed), cache(), out));
  auto v = json::parse(out);
  EXPECT_EQ(v.at("item").at("result"), "");
  EXPECT_EQ(ReadFile(std::string(v.at("item").at("resultPath").as_string())), png);
  EXPECT_EQ(v.at("item").at("savedPath"), "/somewhere/ig.png");

  // Data URLs in notifications are left to the event scrubber; small params are not looked at.
  json::object user{
      {"item", {{"type", "image"}, {"image_url", "data:image/png;base64," + B64(png)}}}};
  out = "untouched";
  EXPECT_FALSE(StageNotificationImages(json::serialize(user), cache(), out));
  // This short Base64 result is below the threshold, so nothing is staged and out stays unchanged.
  EXPECT_FALSE(StageNotificationImages(
      R"({"item":{"type":"imageGeneration","result":"iVBORw0KGgo="}})", cache(), out));
  EXPECT_EQ(out, "untouched");
}

// Each signature must be complete: a truncated PNG or WebP header gives no extension. BMP and ftyp
// containers also get none, which keeps them inline.
TEST(SniffImageExt, Table) {
  EXPECT_EQ(SniffImageExt("\x89PNG"), ".png");
  EXPECT_EQ(SniffImageExt("\x89PN"), "");
  EXPECT_EQ(SniffImageExt("\xff\xd8\xff"), ".jpg");
  EXPECT_EQ(SniffImageExt("GIF87a"), ".gif");
  EXPECT_EQ(SniffImageExt(std::string("RIFF\0\0\0\0WEBP", 12)), ".webp");
  EXPECT_EQ(SniffImageExt(std::string("RIFF\0\0\0\0WEB", 11)), "");
  EXPECT_EQ(SniffImageExt("BMxxxxxxxxxx"), "");
  EXPECT_EQ(SniffImageExt(std::string("\0\0\0\x18"
                                      "ftypheic",
                                      12)),
            "");
}

}  // namespace
}  // namespace tidelink::bridge
