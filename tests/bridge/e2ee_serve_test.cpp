// Encrypted connections end to end inside the test process: pairing, binding, sealed traffic in
// both directions with strict sequence numbers, the hard cut, and the approval replay at binding.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>

#include "devstore/pending.h"
#include "e2ee/base64.h"
#include "e2ee/codec.h"
#include "e2ee/kdf.h"
#include "e2ee/pairing.h"
#include "support/inproc_server.h"
#include "support/paths.h"

namespace tidelink {
namespace {

using namespace std::chrono_literals;
using testing::InProcServer;
using testing::Phone;
namespace json = boost::json;

// Standing answers from the fake app-server: an empty thread list, an empty resume, and a
// turn/start result with turn id U. These are enough for list and prompt messages.
constexpr const char* kRules = R"({"on": "thread/list", "result": {"data": []}})" "\n"
                               R"({"on": "thread/resume", "result": {}})" "\n"
                               R"({"on": "turn/start", "result": {"turn": {"id": "U"}}})" "\n";

// The phone's side of a paired device: its keys and both counters.
struct Device {
  // Names the device's key to the bridge and goes into every envelope.
  std::string key_id;
  // p2b seals phone-to-bridge frames and b2p opens bridge-to-phone frames. Both come from
  // DeriveKeys applied to the pairing's psk.
  e2ee::Key p2b, b2p;
};

// Wraps a Phone connection so each message is sealed with the device's keys and numbered. out_ and
// in_ start at 0 for each wrapper, matching a new connection.
class SealedPhone {
 public:
  SealedPhone(std::unique_ptr<Phone> p, Device d) : p_(std::move(p)), d_(std::move(d)) {}
  // Uses the outgoing counter and then advances it, so frames go out as 0, 1, 2 and so on. SendAs
  // sends any number the test picks and leaves out_ untouched.
  bool Send(const std::string& plain) { return SendAs(out_++, plain); }
  bool SendAs(std::uint64_t seq, const std::string& plain) {
    // If sealing fails, the && short-circuits: nothing is sent and the result is false.
    auto env = e2ee::SealToJson(d_.p2b, d_.key_id, e2ee::kPhoneToBridge, seq, plain);
    return env && p_->Send(env.value());
  }
  // The next frame opened with the expected sequence number; the raw envelope in *raw.
  std::optional<json::value> Recv(std::string* raw = nullptr) {
    auto m = p_->Recv();
    if (!m) return std::nullopt;
    if (raw) *raw = *m;
    auto env = e2ee::DecodeEnvelope(*m);
    if (!env) return std::nullopt;
    // in_ advances as soon as the envelope decodes, even if Open then fails.
    auto plain = e2ee::Open(d_.b2p, d_.key_id, e2ee::kBridgeToPhone, in_++, env.value());
    if (!plain) return std::nullopt;
    // json::parse throws on plaintext that is not JSON instead of returning nullopt.
    return json::parse(plain.value());
  }
  Phone& phone() { return *p_; }

 private:
  std::unique_ptr<Phone> p_;
  Device d_;
  std::uint64_t out_ = 0, in_ = 0;
};

class E2EEServe : public ::testing::Test {
 protected:
  // Runs the bridge in-process with the scripted app-server, e2ee state under a temporary folder
  // and one device token. The PendingStore opens the same pending-pairings.json the bridge reads,
  // so tests can add pairing ids.
  void SetUp() override {
    InProcServer::Options o;
    o.script = kRules;
    o.e2ee_dir = state_.Path() + "/bridge";
    o.device_tokens = {{"tablet", "tab"}};
    std::string why;
    s_ = InProcServer::Start(o, &why);
    ASSERT_NE(s_, nullptr) << why;
    pending_.emplace(o.e2ee_dir + "/pending-pairings.json");
  }

  std::string NewPairingId() {
    // Ids run pair-1, pair-2 and so on in call order, each valid for 10 minutes from now.
    std::string id = "pair-" + std::to_string(++n_);
    EXPECT_TRUE(pending_->AddPending(id, 10min, std::chrono::system_clock::now()).ok());
    return id;
  }

  // Pairs a new phone; the connection stays open and unbound.
  std::pair<std::unique_ptr<Phone>, std::optional<Device>> Pair(const std::string& name,
                                                                const std::string& token = "secret") {
    auto phone = s_->Connect(token);
    EXPECT_NE(phone, nullptr);
    // pair_init carries a fresh pairing id, the base64 of the new 32-byte public key, and a name.
    // pair_result holds a sealed payload that opens only with the device's secret key and the
    // bridge's enrolment public key.
    auto kp = e2ee::NewBoxKeyPair();
    std::string pub = e2ee::Base64Encode(std::string_view(reinterpret_cast<const char*>(kp.pub.data()), 32));
    phone->Send(json::serialize(json::object{{"type", "pair_init"}, {"pairingId", NewPairingId()},
                                             {"devicePub", pub}, {"name", name}}));
    auto reply = phone->Recv();
    EXPECT_TRUE(reply.has_value());
    // The connection is returned even on failure, so the caller can still inspect or close it.
    if (!reply) return {std::move(phone), std::nullopt};
    auto v = json::parse(*reply);
    EXPECT_EQ(v.at("type"), "pair_result") << *reply;
    std::string sealed;
    EXPECT_TRUE(e2ee::Base64Decode(v.at("sealed").as_string(), sealed));
    auto enroll = e2ee::DecodePublicKey(s_->enroll_pub());
    auto payload = e2ee::OpenPairing(sealed, *enroll, kp.sec);
    EXPECT_TRUE(payload.ok());
    if (!payload) return {std::move(phone), std::nullopt};
    auto psk = e2ee::KeyFromBase64(payload->psk);
    // The payload's psk and key id feed DeriveKeys, giving the same two direction keys the bridge
    // holds.
    auto keys = e2ee::DeriveKeys(psk.value(), payload->key_id);
    return {std::move(phone), Device{payload->key_id, keys->p2b, keys->b2p}};
  }

  testing::TempDir state_{"e2ee"};
  std::unique_ptr<InProcServer> s_;
  std::optional<devstore::PendingStore> pending_;
  int n_ = 0;
};

TEST_F(E2EEServe, PairThenTalkOnlyInSealedFramesNumberedFromZero) {
  auto [phone, device] = Pair("Pixel \"7\"");
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->key_id.size(), 32u);
  // The device name is quoted in the audit line, with its inner quotes escaped.
  EXPECT_TRUE(s_->WaitLog("audit: pair OK device=\"Pixel \\\"7\\\"\" keyId=" + device->key_id + "\n"));

  // Events broadcast before binding wait in the queue and come out sealed, in order, after it.
  s_->Control(R"({"send": {"method": "n/one", "params": {"i": 1}}})");
  s_->Control(R"({"send": {"method": "n/two", "params": {"i": 2}}})");
  EXPECT_FALSE(phone->Recv(300ms).has_value()) << "nothing is sent before binding";

  SealedPhone sp(std::move(phone), *device);
  ASSERT_TRUE(sp.Send(R"({"type":"list"})"));
  std::string raw;
  std::vector<std::string> seen;
  // Three frames arrive: the two queued events, then the sessions reply to list. Each raw
  // envelope's s equals its position, 0 to 2.
  for (int i = 0; i < 3; ++i) {
    auto v = sp.Recv(&raw);
    ASSERT_TRUE(v.has_value()) << raw;
    EXPECT_EQ(json::parse(raw).at("s"), i);
    seen.emplace_back(v->at("type").as_string());
    if (v->at("type") == "event") seen.back() += std::string(" ") + std::string(v->at("method").as_string());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"event n/one", "event n/two", "sessions"}));
  EXPECT_TRUE(s_->WaitLog("audit: e2ee armed conn="));
  EXPECT_TRUE(s_->WaitLog(" keyId=" + device->key_id + " device=\"Pixel \\\"7\\\"\"\n"));

  // The phone's second connection starts again at 0 in both directions.
  SealedPhone again(s_->Connect(), *device);
  ASSERT_TRUE(again.Send(R"({"type":"list"})"));
  std::string raw2;
  ASSERT_TRUE(again.Recv(&raw2).has_value());
  EXPECT_EQ(json::parse(raw2).at("s"), 0);
}

TEST_F(E2EEServe, TheHardCutAndBadEnvelopesCloseTheConnection) {
  // A plain JSON message, non-JSON text, and a well-formed envelope with an unknown key id are
  // each refused on the first frame. The audit line cuts the key id to 16 characters plus an
  // ellipsis.
  struct Case {
    std::string first_frame, audit;
  } cases[] = {
      {R"({"type":"list"})", "audit: e2ee hard-cut first frame conn="},
      {"not json", "audit: e2ee hard-cut first frame conn="},
      {R"({"k":"0123456789abcdef0123","s":0,"n":"","c":""})",
       "audit: e2ee unknown keyId=0123456789abcdef… conn="},
  };
  for (const auto& c : cases) {
    auto phone = s_->Connect();
    ASSERT_NE(phone, nullptr);
    ASSERT_TRUE(phone->Send(c.first_frame));
    EXPECT_TRUE(phone->WaitClosed(5s).has_value()) << c.first_frame;
    EXPECT_TRUE(s_->WaitLog(c.audit)) << c.audit;
  }
  // No case ever got a sessions reply, so nothing was answered before the cut.
  EXPECT_EQ(s_->Log().find("\"type\":\"sessions\""), std::string::npos);
}

TEST_F(E2EEServe, SequenceNumbersMustRunWithoutGapsOrRepeats) {
  auto [p1, device] = Pair("phone");
  ASSERT_TRUE(device.has_value());
  {
    // The first envelope carries s=1: bound, then refused.
    SealedPhone sp(std::move(p1), *device);
    ASSERT_TRUE(sp.SendAs(1, R"({"type":"list"})"));
    EXPECT_TRUE(sp.phone().WaitClosed(5s).has_value());
    // seq=0 in the audit line is the number the bridge expected.
    EXPECT_TRUE(s_->WaitLog("keyId=" + device->key_id + " seq=0: e2ee: sequence mismatch\n"));
  }
  {
    SealedPhone sp(s_->Connect(), *device);
    ASSERT_TRUE(sp.SendAs(0, R"({"type":"list"})"));
    ASSERT_TRUE(sp.Recv().has_value());
    // After one frame the bridge expects 1, so resending 0 closes the connection.
    ASSERT_TRUE(sp.SendAs(0, R"({"type":"list"})"));  // a replay
    EXPECT_TRUE(sp.phone().WaitClosed(5s).has_value());
    EXPECT_TRUE(s_->WaitLog(" seq=1: e2ee: sequence mismatch\n"));
  }
}

TEST_F(E2EEServe, PairingRefusals) {
  auto phone = s_->Connect();
  ASSERT_NE(phone, nullptr);
  std::string id = NewPairingId();
  // A 33-byte key: refused, the id is not spent, the connection closes after the reply.
  phone->Send(json::serialize(json::object{{"type", "pair_init"}, {"pairingId", id},
                                           {"devicePub", e2ee::Base64Encode(std::string(33, 'x'))}}));
  EXPECT_EQ(json::serialize(json::parse(*phone->Recv())), R"({"type":"pair_error","reason":"bad_request"})");
  EXPECT_TRUE(phone->WaitClosed(5s).has_value());

  auto kp = e2ee::NewBoxKeyPair();
  std::string pub = e2ee::Base64Encode(std::string_view(reinterpret_cast<const char*>(kp.pub.data()), 32));
  // The first attempt, with a valid 32-byte key, uses up the id. The second attempt finds the id
  // gone and is told it is unknown.
  for (const char* want : {"pair_result", "pair_error"}) {  // the id works once
    auto p = s_->Connect();
    p->Send(json::serialize(json::object{{"type", "pair_init"}, {"pairingId", id}, {"devicePub", pub}}));
    EXPECT_EQ(json::parse(*p->Recv()).at("type"), want);
  }
  EXPECT_TRUE(s_->WaitLog("audit: pair REJECTED pairingId=pair-1: devstore: unknown pairingId\n"));

  // A negative lifetime stores an id that has already expired.
  ASSERT_TRUE(pending_->AddPending("expired-but-long-identifier", -1s, std::chrono::system_clock::now()).ok());
  auto late = s_->Connect();
  // The reply reason is pairing. The audit line cuts the id to its first 16 characters,
  // "expired-but-long", plus an ellipsis.
  late->Send(json::serialize(json::object{{"type", "pair_init"}, {"pairingId", "expired-but-long-identifier"}, {"devicePub", pub}, {"k", "x"}}));
  EXPECT_EQ(json::parse(*late->Recv()).at("reason"), "pairing");
  EXPECT_TRUE(s_->WaitLog("audit: pair REJECTED pairingId=expired-but-long…: devstore: pairing expired\n"));
}

TEST_F(E2EEServe, BindingReplaysOnlyTheDevicesOwnAndUnownedApprovals) {
  auto [p1, device] = Pair("mine");
  ASSERT_TRUE(device.has_value());
  SealedPhone mine(std::move(p1), *device);
  // Prompting on thread T makes this device T's owner, so a later approval request for T is tagged
  // owner=mine.
  ASSERT_TRUE(mine.Send(R"({"type":"prompt","threadId":"T","text":"go"})"));
  auto accepted = mine.Recv();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->at("type"), "promptAccepted");
  ASSERT_TRUE(s_->WaitReceived("\"method\":\"turn/start\""));
  mine.phone().Close();
  ASSERT_TRUE(s_->WaitLog("audit: ws disconnected"));

  auto [p2, other] = Pair("other");  // a second paired device, not yet bound
  ASSERT_TRUE(other.has_value());
  // Request 1 is on the owned thread T. Request 2 is on a thread nobody prompted, so it has no
  // owner.
  s_->Control(R"({"send": {"id": 1, "method": "item/commandExecution/requestApproval", "params": {"threadId": "T"}}})");
  s_->Control(R"({"send": {"id": 2, "method": "item/fileChange/requestApproval", "params": {"threadId": "nobody"}}})");
  ASSERT_TRUE(s_->WaitLog("owner=mine\n"));
  ASSERT_TRUE(s_->WaitLog("owner=\n"));

  SealedPhone theirs(std::move(p2), *other);
  ASSERT_TRUE(theirs.Send(R"({"type":"registerPush","pushToken":"p"})"));
  // The unowned request was broadcast to the waiting connection and is replayed at binding, both
  // before the reply to the first message; the request owned by the other device never comes.
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto v = theirs.Recv();
    ASSERT_TRUE(v.has_value());
    got.emplace_back(v->at("type").as_string());
    if (got.back() == "approval") {
      // Every approval this device sees must be the unowned fileChange request; the owned command
      // request must never appear here.
      EXPECT_EQ(v->at("method"), "item/fileChange/requestApproval");
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"approval", "approval", "pushRegistered"}));

  // The owning device reconnects, and the replay gives it both its own request and the unowned
  // one.
  SealedPhone back(s_->Connect(), *device);
  ASSERT_TRUE(back.Send(R"({"type":"registerPush","pushToken":"q"})"));
  std::vector<std::string> methods;
  std::string command_id;
  for (int i = 0; i < 2; ++i) {
    auto v = back.Recv();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->at("type"), "approval");
    methods.emplace_back(v->at("method").as_string());
    // The approval id is a string, not the app-server's numeric 1. Answering it makes the bridge
    // reply to request 1 with the decision.
    if (methods.back() == "item/commandExecution/requestApproval") command_id = v->at("id").as_string();
  }
  ASSERT_FALSE(command_id.empty());
  ASSERT_TRUE(back.Send(json::serialize(json::object{{"type", "approvalDecision"}, {"id", command_id}, {"decision", "accept"}})));
  EXPECT_TRUE(s_->WaitReceived(R"({"jsonrpc":"2.0","id":1,"result":{"decision":"accept"}})"));
}

TEST_F(E2EEServe, ADeviceRemovedByHandIsRefusedAfterTheNextReload) {
  auto [p1, device] = Pair("gone");
  ASSERT_TRUE(device.has_value());
  p1->Close();
  const std::string path = state_.Path() + "/bridge/devices.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The device registry is written with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::this_thread::sleep_for(20ms);  // a newer modification time than the pairing's write
  { std::ofstream(path, std::ios::trunc) << "[]"; }
  // The registry is polled (every 200 ms here); give it a few rounds.
  bool refused = false;
  // Up to 20 tries, 200 ms apart (about 4 s), until a sealed list gets no reply.
  for (int i = 0; i < 20 && !refused; ++i) {
    SealedPhone sp(s_->Connect(), *device);
    sp.Send(R"({"type":"list"})");
    refused = !sp.Recv().has_value();
    if (!refused) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(s_->WaitLog("audit: e2ee unknown keyId="));
}

}  // namespace
}  // namespace tidelink
