// A picture the real Codex generates reaches the phone as a file path, not as Base64, and /file
// serves its bytes; Codex's own copy under CODEX_HOME, whose folder appears only with the first
// image, is served too.
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "support/codex_e2e.h"
#include "support/serve_process.h"

namespace tidelink {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MediaE2E, GeneratedImageReachesThePhoneAsAPath) {
  std::string why;
  auto env = testing::CodexE2E::Start(&why, {.chatgpt_auth = true});
  ASSERT_NE(env, nullptr) << why;
  testing::ServeProcess::Options o;
  o.codex = env->Codex();
  o.env = env->Env().set;
  o.env.push_back({"TIDELINK_WORKSPACE_ROOTS", env->WorkDir()});
  auto serve = testing::ServeProcess::Start(o, &why);
  ASSERT_NE(serve, nullptr) << why;
  auto phone = serve->Connect("secret", &why);
  ASSERT_NE(phone, nullptr) << why;

  json::object prompt{
      {"type", "prompt"}, {"text", "draw something e2e:image-big"}, {"cwd", env->WorkDir()}};
  ASSERT_TRUE(phone->Send(json::serialize(prompt)));
  auto accepted = phone->RecvType("promptAccepted", 30s);
  ASSERT_TRUE(accepted.has_value());
  const std::string thread(json::parse(*accepted).at("threadId").as_string());

  std::optional<json::value> image;
  std::vector<std::string> events;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto m = phone->Recv(5s);
    if (!m) continue;
    auto v = json::parse(*m);
    if (v.at("type") != "event") continue;
    events.push_back(*m);
    if (v.at("method") == "item/completed" &&
        v.at("params").at("item").at("type") == "imageGeneration")
      image = v.at("params").at("item");
    done = v.at("method") == "turn/completed";
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(image.has_value());
  ASSERT_TRUE(image->at("result").is_string());
  EXPECT_TRUE(image->at("result").as_string().empty())
      << image->at("result").as_string().size() << " bytes of Base64 in the event";
  ASSERT_TRUE(image->as_object().contains("resultPath"));
  const std::string path(image->at("resultPath").as_string());
  const std::string saved(image->at("savedPath").as_string());
  ASSERT_TRUE(saved.starts_with(env->Home() + "/generated_images/")) << saved;
  const std::string png = ReadFile(saved);
  ASSERT_GT(png.size(), 100000u);  // the big, incompressible mock picture
  // No event carried the picture inline (a stretch from the middle of its Base64 text).
  std::string b64(sodium_base64_encoded_len(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(png.data()),
                    png.size(), sodium_base64_VARIANT_ORIGINAL);
  const std::string stretch = b64.substr(40000, 64);
  for (const auto& e : events)
    EXPECT_TRUE(e.find(stretch) == std::string::npos) << e.substr(0, 300);

  auto staged = testing::HttpGet(serve->port(), "/file?token=secret&path=" + testing::QueryEscape(path));
  EXPECT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(staged.headers["Content-Type"], "image/png");
  EXPECT_TRUE(staged.body == png) << staged.body.size() << " bytes served";

  // Codex's own copy: its folder did not exist when the bridge started.
  auto own = testing::HttpGet(serve->port(), "/file?token=secret&path=" + testing::QueryEscape(saved));
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_TRUE(own.body == png);

  // Reading the thread gives the same path instead of the Base64 text.
  ASSERT_TRUE(phone->Send(json::serialize(json::object{{"type", "read"}, {"threadId", thread}})));
  auto read = phone->RecvType("thread", 30s);
  ASSERT_TRUE(read.has_value());
  EXPECT_LT(read->size(), 60000u);
  EXPECT_NE(read->find("\"resultPath\":" + json::serialize(json::value(path))), std::string::npos);
}

}  // namespace
}  // namespace tidelink
