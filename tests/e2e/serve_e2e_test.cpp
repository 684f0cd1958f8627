// `tideport serve` with the real Codex app-server: phones prompt, stream events, answer
// approvals, interrupt, and list, read and archive threads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <thread>

#include "support/codex_e2e.h"
#include "support/serve_process.h"

namespace tidelink {
namespace {

using namespace std::chrono_literals;
using testing::Phone;
namespace json = boost::json;

// One Codex environment serves the whole suite, but SetUp starts a fresh serve process for each
// test, so every test talks to its own bridge.
class ServeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    env_ = testing::CodexE2E::Start(&why).release();
    if (env_ == nullptr) start_error_ = why;
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr) << start_error_;
    testing::ServeProcess::Options o;
    o.codex = env_->Codex();
    o.env = env_->Env().set;
    o.env.push_back({"TIDELINK_WORKSPACE_ROOTS", env_->WorkDir()});
    // A second token, under the device name tablet, for the test in which another device tries to
    // answer an approval.
    o.env.push_back({"TIDELINK_BRIDGE_TOKENS", "tablet:other-token"});
    std::string why;
    serve_ = testing::ServeProcess::Start(o, &why);
    ASSERT_NE(serve_, nullptr) << why;
  }

  // A failed connection records its reason as a test failure and returns null, so callers still
  // assert on the pointer.
  std::unique_ptr<Phone> Connect(const std::string& token = "secret") {
    std::string err;
    auto p = serve_->Connect(token, &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }

  // Reads messages until an event with this method (and, when given, turn status) arrives;
  // the agent's streamed text is collected on the way.
  static std::optional<json::value> WaitEvent(Phone& p, const std::string& method,
                                              std::string* text = nullptr,
                                              std::chrono::seconds limit = 60s) {
    // Waits up to limit in 5s receives, skipping non-event messages; returns the first event whose
    // method matches, or nullopt when time runs out.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = p.Recv(5s);
      if (!m) continue;
      auto v = json::parse(*m);
      if (v.at("type") != "event") continue;
      // Setting E2E_VERBOSE prints the first 600 characters of each event to stderr.
      if (std::getenv("E2E_VERBOSE")) std::fprintf(stderr, "%s\n", m->substr(0, 600).c_str());
      if (text && v.at("method") == "item/agentMessage/delta")
        *text += std::string(v.at("params").at("delta").as_string());
      if (v.at("method") == json::string_view(method)) return v;
    }
    return std::nullopt;
  }

  // Sends a prompt in the shared work folder and returns the thread id from promptAccepted, or an
  // empty string when none arrives within 30s.
  std::string Prompt(Phone& p, const std::string& text) {
    json::object msg{{"type", "prompt"}, {"text", text}, {"cwd", env_->WorkDir()}};
    EXPECT_TRUE(p.Send(json::serialize(msg)));
    auto accepted = p.RecvType("promptAccepted", 30s);
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) return "";
    return std::string(json::parse(*accepted).at("threadId").as_string());
  }

  static testing::CodexE2E* env_;
  static std::string start_error_;
  std::unique_ptr<testing::ServeProcess> serve_;
};

testing::CodexE2E* ServeE2E::env_ = nullptr;
std::string ServeE2E::start_error_;

TEST_F(ServeE2E, PromptStreamsEventsThenListReadAndArchive) {
  auto phone = Connect();
  ASSERT_NE(phone, nullptr);
  std::string thread = Prompt(*phone, "e2e:pong");
  ASSERT_FALSE(thread.empty());
  std::string text;
  // The mock model streams "pong" in deltas for e2e:pong; WaitEvent joins them in text.
  auto done = WaitEvent(*phone, "turn/completed", &text);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(text, "pong");
  EXPECT_EQ(done->at("params").at("threadId"), json::string_view(thread));
  EXPECT_EQ(done->at("params").at("turn").at("status"), "completed");

  ASSERT_TRUE(phone->Send(R"({"type":"list"})"));
  auto sessions = json::parse(*phone->RecvType("sessions", 30s));
  bool listed = false;
  for (const auto& t : sessions.at("data").as_array())
    if (t.at("id") == json::string_view(thread)) {
      listed = true;
      EXPECT_EQ(t.at("name"), "");  // codex leaves the name null until one is set
      EXPECT_EQ(t.at("preview"), "e2e:pong");
      // Each session entry carries exactly seven fields.
      EXPECT_EQ(t.as_object().size(), 7u);
    }
  EXPECT_TRUE(listed) << json::serialize(sessions);

  // limit 1 asks for a single turn; the serve log line confirms one turn holding one user and one
  // agent message.
  ASSERT_TRUE(phone->Send(json::serialize(json::object{{"type", "read"}, {"threadId", thread}, {"limit", 1}})));
  auto read = json::parse(*phone->RecvType("thread", 30s));
  EXPECT_EQ(read.at("threadId"), json::string_view(thread));
  EXPECT_EQ(read.at("thread").at("thread").at("turns").as_array().size(), 1u);
  EXPECT_TRUE(serve_->WaitForErr(" returnedTurns=1 types=userMessage=1,agentMessage=1"));

  ASSERT_TRUE(phone->Send(json::serialize(json::object{{"type", "delete"}, {"threadId", thread}})));
  auto deleted = json::parse(*phone->RecvType("deleted", 30s));
  EXPECT_EQ(deleted.at("threadId"), json::string_view(thread));
  // After the deleted reply a fresh session list follows, without the thread.
  auto after = json::parse(*phone->RecvType("sessions", 30s));
  for (const auto& t : after.at("data").as_array()) EXPECT_NE(t.at("id"), json::string_view(thread));
}

TEST_F(ServeE2E, TheOwnerAnswersTheApprovalAnotherDeviceIsRefused) {
  auto owner = Connect();
  auto other = Connect("other-token");
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(other, nullptr);
  ::unlink((env_->WorkDir() + "/e2e-shell-marker.txt").c_str());
  std::string thread = Prompt(*owner, "e2e:shell");
  ASSERT_FALSE(thread.empty());
  auto approval = owner->RecvType("approval", 60s);
  ASSERT_TRUE(approval.has_value());
  auto a = json::parse(*approval);
  EXPECT_EQ(a.at("method"), "item/commandExecution/requestApproval");
  // The approval id that both devices send back in their decisions.
  std::string id(a.at("id").as_string());

  ASSERT_TRUE(other->Send(json::serialize(json::object{{"type", "approvalDecision"}, {"id", id}, {"decision", "approve"}})));
  auto refused = json::parse(*other->RecvType("error", 10s));
  // The foreign device gets an error, and the approval stays open for its owner to answer.
  EXPECT_EQ(refused.at("message"), "not your approval to answer");

  ASSERT_TRUE(owner->Send(json::serialize(json::object{{"type", "approvalDecision"}, {"id", id}, {"decision", "approve"}})));
  auto done = WaitEvent(*owner, "turn/completed");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->at("params").at("turn").at("status"), "completed");
  // The command may still be running in the background when the turn ends (a slow login shell).
  const std::string marker = env_->WorkDir() + "/e2e-shell-marker.txt";
  struct stat st {};
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls for the marker every 100ms for up to 20s.
  while (::stat(marker.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::stat(marker.c_str(), &st), 0) << "the approved command did not run";
  // The bridge logs the refused answer naming both the answering device and the owner.
  EXPECT_TRUE(serve_->WaitForErr("DENIED-FOREIGN by device=tablet (owner=default)"));
}

TEST_F(ServeE2E, ASlowTurnIsInterruptedWithoutItsTurnId) {
  auto phone = Connect();
  ASSERT_NE(phone, nullptr);
  std::string thread = Prompt(*phone, "e2e:slow");
  ASSERT_FALSE(thread.empty());
  // Waiting for the first delta makes sure the turn is running before the interrupt is sent.
  ASSERT_TRUE(WaitEvent(*phone, "item/agentMessage/delta").has_value());
  // Only the thread id is sent; the bridge has to find the running turn itself.
  ASSERT_TRUE(phone->Send(json::serialize(json::object{{"type", "interrupt"}, {"threadId", thread}})));
  auto done = WaitEvent(*phone, "turn/completed", nullptr, 20s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->at("params").at("turn").at("status"), "interrupted");
}

}  // namespace
}  // namespace tidelink
