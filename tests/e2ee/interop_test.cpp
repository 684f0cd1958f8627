// Interoperability of end-to-end encryption with a second implementation: the Node.js phone in
// tests/interop/phone.mjs, built on tweetnacl, @noble/ciphers and @noble/hashes instead of
// libsodium. First the primitives are crossed one by one (key derivation, envelopes both ways,
// the pairing box); then the phone pairs with a real `tideport serve`, binds, and talks only in
// envelopes. Node and the libraries come from scripts/setup; without them these tests fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "devstore/pending.h"
#include "e2ee/base64.h"
#include "e2ee/codec.h"
#include "e2ee/kdf.h"
#include "e2ee/pairing.h"
#include "support/paths.h"
#include "support/serve_process.h"
#include "util/strings.h"

namespace tidelink {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ServeProcess;
namespace fs = std::filesystem;
namespace json = boost::json;

// ---- locating the Node phone ------------------------------------------------------------------

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : util::Split(path ? path : "", ":")) {
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string InteropPrefix() {
  const char* v = std::getenv("TIDELINK_INTEROP_PREFIX");
  return (v && *v) ? v : testing::SourceDir() + "/.deps/interop";
}

std::string PhoneScript() { return testing::SourceDir() + "/tests/interop/phone.mjs"; }

// Why the Node phone cannot run here, or "" when it can.
std::string PhoneMissing() {
  if (FindOnPath("node").empty()) return "node is not on PATH (run scripts/setup)";
  for (const char* pkg : {"tweetnacl", "@noble/ciphers", "@noble/hashes", "ws"}) {
    std::string manifest = InteropPrefix() + "/node_modules/" + pkg + "/package.json";
    if (!fs::exists(manifest))
      return std::string(pkg) + " missing: no " + manifest + " (run scripts/setup)";
  }
  return "";
}

#define REQUIRE_NODE_PHONE()                                      \
  do {                                                            \
    const std::string missing = PhoneMissing();                   \
    ASSERT_TRUE(missing.empty()) << "interop phone: " << missing; \
  } while (0)

std::string B64(std::string_view bytes) { return e2ee::Base64Encode(bytes); }
std::string B64(const e2ee::Key& k) { return e2ee::KeyToBase64(k); }
std::string B64(const e2ee::PublicKey& k) {
  return B64(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::vector<json::object> ParseLines(const std::string& out) {
  std::vector<json::object> lines;
  for (const auto& line : util::Split(out, "\n")) {
    if (util::TrimSpace(line).empty()) continue;
    lines.push_back(json::parse(line).as_object());
  }
  return lines;
}

// ---- the primitives, crossed ------------------------------------------------------------------

TEST(InteropCrypto, KeysEnvelopesAndPairingBoxAgreeWithTheJavaScriptLibraries) {
  REQUIRE_NODE_PHONE();
  const std::string key_id = "0123456789abcdef0123456789abcdef";
  const e2ee::Key psk = e2ee::Key::Random();
  auto keys = e2ee::DeriveKeys(psk, key_id);
  ASSERT_TRUE(keys);
  const std::string nonce(24, '\x5a');
  const std::string plain = "{\"type\":\"list\",\"text\":\"h\xc3\xa9 | b2p\"}";

  // The bridge's envelope, for the phone to open: right direction and number, then wrong ones.
  auto to_phone = e2ee::Seal(keys->b2p, key_id, e2ee::kBridgeToPhone, 3, plain);
  ASSERT_TRUE(to_phone);
  const json::value env = json::parse(e2ee::EncodeEnvelope(*to_phone));
  // The pairing box, sealed by the bridge's code to a phone key pair made here.
  const e2ee::BoxKeyPair enroll = e2ee::NewBoxKeyPair();
  const e2ee::BoxKeyPair phone = e2ee::NewBoxKeyPair();
  const e2ee::BoxKeyPair stranger = e2ee::NewBoxKeyPair();
  const std::string psk_text = B64(psk);
  auto sealed = e2ee::SealPairing(key_id, psk_text, phone.pub, enroll.sec);
  ASSERT_TRUE(sealed);

  auto op = [&](json::object o) {
    o["psk"] = psk_text;
    o["keyId"] = key_id;
    return json::serialize(o) + "\n";
  };
  std::string input;
  input += op({{"op", "derive"}});
  input += op(
      {{"op", "seal"}, {"dir", "p2b"}, {"seq", 12}, {"nonce", B64(nonce)}, {"plaintext", plain}});
  input +=
      op({{"op", "seal"}, {"dir", "p2b"}, {"seq", 0}, {"nonce", B64(nonce)}, {"plaintext", ""}});
  input += op({{"op", "open"}, {"dir", "b2p"}, {"seq", 3}, {"envelope", env}});
  input += op({{"op", "open"}, {"dir", "p2b"}, {"seq", 3}, {"envelope", env}});  // reflected
  input += op({{"op", "open"}, {"dir", "b2p"}, {"seq", 4}, {"envelope", env}});  // out of order
  input += json::serialize(json::object{{"op", "openPairing"},
                                        {"sealed", B64(*sealed)},
                                        {"enrollPub", B64(enroll.pub)},
                                        {"deviceSec", B64(phone.sec)}}) +
           "\n";
  input += json::serialize(json::object{{"op", "openPairing"},
                                        {"sealed", B64(*sealed)},
                                        {"enrollPub", B64(stranger.pub)},
                                        {"deviceSec", B64(phone.sec)}}) +
           "\n";

  auto r = tidelink::testing::Run({FindOnPath("node"), PhoneScript(), "crypto"}, {}, 20s, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = ParseLines(r.out);
  ASSERT_EQ(out.size(), 8u) << r.out;

  EXPECT_EQ(out[0], (json::object{{"p2b", B64(keys->p2b)}, {"b2p", B64(keys->b2p)}}));

  // Sealed with the same nonce, both implementations write the same envelope, byte for byte.
  for (int i : {1, 2}) {
    const std::uint64_t seq = i == 1 ? 12 : 0;
    const std::string text = i == 1 ? plain : "";
    auto ours = e2ee::SealWithNonce(keys->p2b, key_id, e2ee::kPhoneToBridge, seq, nonce, text);
    ASSERT_TRUE(ours);
    EXPECT_EQ(json::serialize(out[i]), e2ee::EncodeEnvelope(*ours));
    auto theirs = e2ee::DecodeEnvelope(json::serialize(out[i]));
    ASSERT_TRUE(theirs);
    auto opened = e2ee::Open(keys->p2b, key_id, e2ee::kPhoneToBridge, seq, *theirs);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, text);
  }

  EXPECT_EQ(out[3], (json::object{{"plaintext", plain}}));
  EXPECT_EQ(out[4], (json::object{{"error", "auth failed"}}));
  EXPECT_EQ(out[5], (json::object{{"error", "sequence mismatch: got 3, want 4"}}));
  EXPECT_EQ(out[6], (json::object{{"keyId", key_id}, {"psk", psk_text}}));
  EXPECT_EQ(out[7], (json::object{{"error", "pairing box does not open"}}));
}

// ---- the Node phone against a running bridge ---------------------------------------------------

// The Node phone in live mode, read line by line.
class NodePhone {
 public:
  NodePhone(int port, const std::string& pairing_id, const std::string& enroll_pub)
      : child_({FindOnPath("node"), PhoneScript(), "live", "--port", std::to_string(port),
                "--token", "secret", "--pairing-id", pairing_id, "--enroll-pub", enroll_pub}) {}

  // The next line the phone printed, parsed; an empty object when none comes in time.
  json::object Next(std::chrono::milliseconds timeout = 10s) {
    auto complete = [&](const std::string& out) {
      return out.find('\n', consumed_) != std::string::npos;
    };
    if (!child_.WaitForOutput(complete, timeout)) return {};
    const std::string out = child_.Out();
    const std::size_t end = out.find('\n', consumed_);
    std::string line = out.substr(consumed_, end - consumed_);
    consumed_ = end + 1;
    return json::parse(line).as_object();
  }

  // The next opened message; checks that it is the expected envelope number.
  json::object Recv(std::uint64_t want_seq) {
    json::object ev = Next();
    EXPECT_EQ(ev["ev"], "recv") << json::serialize(ev) << "\nstderr: " << child_.Err();
    EXPECT_TRUE(ev["s"].is_number() && ev["s"].to_number<std::uint64_t>() == want_seq)
        << "want envelope " << want_seq << ", got " << json::serialize(ev);
    return ev.contains("msg") ? ev["msg"].as_object() : json::object{};
  }

  void Say(const std::string& line) { ASSERT_TRUE(child_.WriteStdin(line + "\n")); }
  Child& child() { return child_; }

 private:
  Child child_;
  std::size_t consumed_ = 0;
};

constexpr const char* kThreadList =
    R"({"on": "thread/list", "match": {"archived": false}, "result": {"data": [)"
    R"({"id": "A", "name": "alpha", "preview": "p", "cwd": "/a", "updatedAt": 1, "source": "cli", "status": {"type": "idle"}}]}})"
    "\n"
    R"({"on": "thread/list", "match": {"archived": true}, "result": {"data": []}})"
    "\n";

class InteropLive : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_PHONE();
    std::string why;
    serve_ =
        ServeProcess::Start({.script = kThreadList,
                             .env = {{"TIDELINK_E2EE", "1"}, {"TIDELINK_E2EE_DIR", state_.Path()}}},
                            &why);
    ASSERT_NE(serve_, nullptr) << why;
    std::ifstream in(state_.Path() + "/enroll.json");
    ASSERT_TRUE(in) << "no enroll.json in the state directory";
    std::string text((std::istreambuf_iterator<char>(in)), {});
    enroll_pub_ = json::parse(text).at("pub").as_string().c_str();
  }

  // Under the sanitizer build a fault in the bridge may only be reported on its standard error.
  void TearDown() override {
    if (!serve_) return;
    const std::string err = serve_->child().Err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }

  void Offer(const std::string& pairing_id) {
    devstore::PendingStore pending(state_.Path() + "/pending-pairings.json");
    ASSERT_TRUE(pending.AddPending(pairing_id, std::chrono::minutes(5), devstore::Clock::now()));
  }

  testing::TempDir state_{"e2ee-state"};
  std::unique_ptr<ServeProcess> serve_;
  std::string enroll_pub_;
};

TEST_F(InteropLive, PairsBindsAndTalksOnlyInEnvelopes) {
  Offer("pair-interop-1");
  NodePhone phone(serve_->port(), "pair-interop-1", enroll_pub_);
  json::object paired = phone.Next();
  ASSERT_EQ(paired["ev"], "paired")
      << json::serialize(paired) << "\nstderr: " << phone.child().Err()
      << "\nbridge: " << serve_->child().Err();
  const std::string key_id(paired["keyId"].as_string());
  EXPECT_EQ(key_id.size(), 32u);
  ASSERT_TRUE(serve_->WaitForErr("audit: pair OK device=\"interop-phone\" keyId=" + key_id));

  // An approval request surfaces before the phone is bound: its broadcast is held, not dropped.
  serve_->Control(
      R"({"send": {"id": 7, "method": "item/commandExecution/requestApproval", "params": {"threadId": "T", "command": "ls"}}})");
  ASSERT_TRUE(serve_->WaitForErr("surfaced method=item/commandExecution/requestApproval"));

  // The first envelope binds the connection. Out come, sealed and numbered from 0: the held
  // broadcast, the same request replayed at binding, then the reply to the list.
  phone.Say(R"({"type":"list"})");
  json::object held = phone.Recv(0);
  EXPECT_EQ(held["type"], "approval");
  EXPECT_EQ(held["method"], "item/commandExecution/requestApproval");
  EXPECT_EQ(json::serialize(held["params"]), R"({"threadId":"T","command":"ls"})");
  ASSERT_TRUE(held.contains("id") && held["id"].is_string());
  const json::value approval_id = held["id"];
  EXPECT_EQ(phone.Recv(1), held);
  json::object sessions = phone.Recv(2);
  EXPECT_EQ(sessions["type"], "sessions");
  EXPECT_EQ(
      json::serialize(sessions["data"]),
      R"([{"id":"A","name":"alpha","preview":"p","cwd":"/a","updatedAt":1,"source":"cli","status":{"type":"idle"}}])");
  EXPECT_TRUE(serve_->WaitForErr("audit: e2ee armed conn="));

  // Notifications from the app-server arrive sealed, in order, numbered on.
  for (int i = 0; i < 3; ++i)
    serve_->Control(R"({"send": {"method": "item/agentMessage/delta", "params": {"delta": "d)" +
                    std::to_string(i) + R"("}}})");
  for (int i = 0; i < 3; ++i) {
    json::object ev = phone.Recv(3 + i);
    EXPECT_EQ(ev["type"], "event");
    EXPECT_EQ(ev["method"], "item/agentMessage/delta");
    EXPECT_EQ(json::serialize(ev["params"]), R"({"delta":"d)" + std::to_string(i) + R"("})");
  }

  // A new connection of the same phone binds with the same keys; both directions restart at 0,
  // and the request still waiting is replayed first.
  phone.Say("!reconnect");
  EXPECT_EQ(phone.Next()["ev"], "closed");
  EXPECT_EQ(phone.Next()["ev"], "connected");
  phone.Say(R"({"type":"list"})");
  EXPECT_EQ(phone.Recv(0), held);
  EXPECT_EQ(phone.Recv(1)["type"], "sessions");

  // The phone's sealed decision answers the app-server.
  phone.Say(json::serialize(
      json::object{{"type", "approvalDecision"}, {"id", approval_id}, {"decision", "accept"}}));
  EXPECT_TRUE(testing::WaitForFileContains(serve_->received_path(),
                                           R"("id":7,"result":{"decision":"accept"})", 10s))
      << serve_->Received();

  // Skipping an outbound number ends the connection.
  phone.Say("!seq 3");  // the bridge expects 2
  phone.Say(R"({"type":"list"})");
  EXPECT_EQ(phone.Next()["ev"], "closed");
  EXPECT_TRUE(serve_->WaitForErr("keyId=" + key_id + " seq=2: e2ee: sequence mismatch"));

  phone.Say("!close");
  EXPECT_EQ(phone.child().Wait(10s), 0) << phone.child().Err();
}

TEST_F(InteropLive, APairingIdWorksOnceAndPlainTextIsRefused) {
  Offer("pair-once");
  {
    NodePhone first(serve_->port(), "pair-once", enroll_pub_);
    ASSERT_EQ(first.Next()["ev"], "paired") << first.child().Err();
    first.Say("!close");
    EXPECT_EQ(first.child().Wait(10s), 0) << first.child().Err();
  }
  NodePhone second(serve_->port(), "pair-once", enroll_pub_);
  json::object refused = second.Next();
  EXPECT_EQ(refused, (json::object{{"ev", "pair_error"}, {"reason", "pairing"}}));
  EXPECT_EQ(second.Next()["ev"], "closed");
  EXPECT_EQ(second.child().Wait(10s), 0);

  // A plain message as the first frame: no reply, the connection is closed.
  std::string error;
  auto plain = serve_->Connect("secret", &error);
  ASSERT_NE(plain, nullptr) << error;
  ASSERT_TRUE(plain->Send(R"({"type":"list"})"));
  EXPECT_TRUE(plain->WaitClosed(5s).has_value());
  EXPECT_FALSE(plain->Recv(100ms).has_value());
  EXPECT_TRUE(serve_->WaitForErr("audit: e2ee hard-cut first frame conn="));
}

}  // namespace
}  // namespace tidelink
