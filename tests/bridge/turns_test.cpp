// Prompts, events, turn tracking, approvals and push, with the server built in the test process on
// the fake app-server and phones connected over WebSocket.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "support/inproc_server.h"

namespace tidelink {
namespace {

using namespace std::chrono_literals;
using testing::InProcServer;
using testing::Phone;
namespace json = boost::json;

// Rules for the fake app-server, one JSON object per line: each names a method, may add a "match"
// on params, and answers with a result or an error. The tests expect the matching rule for
// threadId BAD, FAIL or turnId GONE to win over the plain rule for the same method, so only those
// ids see errors.
constexpr const char* kTurnRules =
    R"({"on": "thread/start", "result": {"thread": {"id": "T-new"}}})" "\n"
    R"({"on": "thread/resume", "result": {}})" "\n"
    R"({"on": "thread/resume", "match": {"threadId": "BAD"}, "error": {"code": -32600, "message": "thread not found: BAD"}})" "\n"
    R"({"on": "turn/start", "result": {"turn": {"id": "U1"}}})" "\n"
    R"({"on": "turn/start", "match": {"threadId": "FAIL"}, "error": {"code": -32600, "message": "nope"}})" "\n"
    R"({"on": "thread/list", "result": {"data": []}})" "\n"
    R"({"on": "turn/interrupt", "result": {}})" "\n"
    R"({"on": "turn/interrupt", "match": {"turnId": "GONE"}, "error": {"code": -32600, "message": "no active turn to interrupt"}})" "\n";

// Falls back to kTurnRules only when the caller gave no script. EXPECT rather than ASSERT records
// the start failure with its reason and still returns, so callers follow with ASSERT_NE on the
// result.
std::unique_ptr<InProcServer> Start(InProcServer::Options o = {}) {
  if (o.script.empty()) o.script = kTurnRules;
  std::string why;
  auto s = InProcServer::Start(std::move(o), &why);
  EXPECT_NE(s, nullptr) << why;
  return s;
}

// Takes one frame within t (5s unless given); on timeout it records a failure and returns a null
// value instead of parsing.
json::value Next(Phone& p, std::chrono::milliseconds t = 5s) {
  auto m = p.Recv(t);
  EXPECT_TRUE(m.has_value());
  return m ? json::parse(*m) : json::value();
}

// The params of the last request with this method that the fake received.
json::object LastParams(const InProcServer& s, const std::string& method) {
  std::string all = s.Received();
  // rfind picks the last request with this method, so after several turn/start calls the newest
  // params are read.
  auto at = all.rfind("\"method\":\"" + method + "\"");
  if (at == std::string::npos) return {};
  // The log is one JSON request per line; the line is bounded by the newline before the match and
  // the one after it.
  auto start = all.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  // If the match sits on the final line with no trailing newline, find gives npos and npos - start
  // is huge, so substr simply runs to the end of the log.
  auto line = all.substr(start, all.find('\n', at) - start);
  return json::parse(line).at("params").as_object();
}

// Restarting the search one past each hit counts overlapping matches: "aa" occurs 3 times in
// "aaaa".
std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Each frame lacks usable input: blank text, an image that is not a data URL, an upper-case DATA:
// scheme, and no text or images at all. The last one carries threadId BAD, which would make resume
// fail, so the "empty prompt" reply shows the check runs before the thread is touched.
TEST(Prompt, EmptyPromptsAreRefusedBeforeAnythingElse) {
  auto s = Start();
  ASSERT_NE(s, nullptr);
  auto phone = s->Connect();
  ASSERT_NE(phone, nullptr);
  for (const char* frame : {R"({"type":"prompt","text":"   "})",
                            R"({"type":"prompt","images":["https://example.com/a.png"]})",
                            R"({"type":"prompt","text":"","images":["DATA:IMAGE/png;base64,AAAA"]})",
                            R"({"type":"prompt","threadId":"BAD"})"}) {
    ASSERT_TRUE(phone->Send(frame));
    auto reply = Next(*phone);
    EXPECT_EQ(reply.at("message"), "empty prompt") << frame;
  }
  // No thread/ request may reach the fake for any of the refused prompts.
  EXPECT_EQ(s->Received().find("thread/"), std::string::npos);
}

// Each case is one prompt frame plus the server option allow_auto_review; the audit text must
// appear in the log, present strings must occur in the serialised turn/start params, and absent
// member names must not. "full" is held at on-request, "auto" adds approvalsReviewer only when the
// option is on, "Auto" with capital A never does, and unknown effort, model or speed values are
// dropped rather than passed on.
TEST(Prompt, InputApprovalAndChoicesBecomeTheTurnParameters) {
  struct Case {
    std::string frame;
    bool allow_auto_review;
    std::string audit;                 // expected tail of the prompt audit line
    std::vector<std::string> present;  // members of turn/start params, as serialised
    std::vector<std::string> absent;   // member names that must be left out
  } cases[] = {
      {R"({"type":"prompt","threadId":"R","text":"hi","approval":"full"})", false,
       "images=0 effort= model= tier= approval=on-request(clamped=true)\n",
       {R"("approvalPolicy":"on-request")", R"("sandboxPolicy":{"type":"workspaceWrite","networkAccess":false})",
        R"("summary":"auto")", R"("input":[{"type":"text","text":"hi"}])"},
       {"approvalsReviewer", "effort", "model", "serviceTier", "cwd"}},
      {R"({"type":"prompt","threadId":"R","text":"hi","approval":"auto"})", false,
       "approval=on-request(clamped=true)\n", {}, {"approvalsReviewer"}},
      {R"({"type":"prompt","threadId":"R","text":"hi","approval":"auto"})", true,
       "approval=on-request(clamped=false)\n", {R"("approvalsReviewer":"auto_review")"}, {}},
      {R"({"type":"prompt","threadId":"R","text":"hi","approval":"custom"})", false,
       "approval=on-request(clamped=true)\n", {}, {"approvalsReviewer"}},
      {R"({"type":"prompt","threadId":"R","text":"hi","approval":"Auto"})", true,
       "approval=on-request(clamped=false)\n", {}, {"approvalsReviewer"}},
      {R"({"type":"prompt","threadId":"R","text":"hi","effort":"HIGH","model":"gpt-4","speed":"turbo"})", false,
       "effort= model= tier= approval=", {R"("summary":"auto")"}, {"effort", "model", "serviceTier"}},
      {R"({"type":"prompt","threadId":"R","text":"hi","effort":"xhigh","model":"gpt-5.5","speed":"fast"})", false,
       "effort=xhigh model=gpt-5.5 tier=fast approval=",
       {R"("effort":"xhigh")", R"("model":"gpt-5.5")", R"("serviceTier":"fast")"}, {}},
      {R"({"type":"prompt","threadId":"R","text":"hi","effort":"none","model":"gpt-5-mini","speed":"standard"})", false,
       "effort=none model=gpt-5-mini tier=flex", {R"("serviceTier":"flex")"}, {}},
  };
  // A fresh server per case, since allow_auto_review is a server option and the thread R must be
  // resumed anew each time.
  for (const auto& c : cases) {
    InProcServer::Options o;
    o.server.allow_auto_review = c.allow_auto_review;
    auto s = Start(o);
    ASSERT_NE(s, nullptr);
    auto phone = s->Connect();
    ASSERT_NE(phone, nullptr);
    ASSERT_TRUE(phone->Send(c.frame));
    auto accepted = Next(*phone);
    // promptAccepted echoes the thread id from the frame.
    EXPECT_EQ(accepted.at("type"), "promptAccepted") << c.frame;
    EXPECT_EQ(accepted.at("threadId"), "R");
    // The reply goes out before turn/start is sent, so the test waits for the request before
    // reading its params.
    ASSERT_TRUE(s->WaitReceived("\"method\":\"turn/start\"")) << c.frame;
    // The log is printed on failure so a wrong audit tail shows what was written instead.
    EXPECT_TRUE(s->WaitLog(c.audit)) << c.frame << "\n" << s->Log();
    std::string params = json::serialize(LastParams(*s, "turn/start"));
    for (const auto& p : c.present) EXPECT_NE(params.find(p), std::string::npos) << c.frame << " " << params;
    // Names are searched with their quotes so that, say, "model" does not match inside a longer
    // word.
    for (const auto& a : c.absent) EXPECT_EQ(params.find("\"" + a + "\""), std::string::npos) << c.frame << " " << params;
  }
}

// Nine images go in: the first is not a data URL and is skipped, and of the eight data URLs only
// the first six (IMG0 to IMG5) are kept. With the text entry first that makes 7 inputs, and the
// audit line counts 6 images.
TEST(Prompt, ImagesAreCountedAndCapped) {
  auto s = Start();
  ASSERT_NE(s, nullptr);
  auto phone = s->Connect();
  ASSERT_NE(phone, nullptr);
  json::array images;
  images.emplace_back("https://not.a/data-url.png");
  for (int i = 0; i < 8; ++i) images.emplace_back("data:image/png;base64,IMG" + std::to_string(i));
  ASSERT_TRUE(phone->Send(json::serialize(json::object{{"type", "prompt"}, {"threadId", "R"}, {"text", "look"}, {"images", images}})));
  EXPECT_EQ(Next(*phone).at("type"), "promptAccepted");
  ASSERT_TRUE(s->WaitReceived("\"method\":\"turn/start\""));
  auto params = LastParams(*s, "turn/start");
  const auto& input = params.at("input").as_array();
  ASSERT_EQ(input.size(), 7u);
  EXPECT_EQ(input[0].at("type"), "text");
  EXPECT_EQ(input[1].at("url"), "data:image/png;base64,IMG0");
  EXPECT_EQ(input[6].at("url"), "data:image/png;base64,IMG5");
  EXPECT_TRUE(s->WaitLog(" images=6 "));
}

// Messages that large cannot come over /ws (32 KiB), so the prompt handler is driven directly.
TEST(Prompt, ImagesUpToFourMebibytesAreAccepted) {
  // Server built as usual; the phone connection below is made in-process instead of over the
  // socket.
  auto s = Start();
  ASSERT_NE(s, nullptr);
  // A connection object for device "default" on the server's own executor, standing in for a phone
  // for the direct HandlePrompt call.
  auto conn = std::make_shared<bridge::Conn>(s->server().executor(), "c0ffee00", "default", false);
  bridge::Inbound msg;
  msg.type = "prompt";
  msg.thread_id = "R";
  const std::string prefix = "data:image/png;base64,";
  // 4u << 20 is 4194304 bytes. The first URL, prefix included, is exactly that long and is kept;
  // the second is one byte longer and is dropped, leaving a single image input.
  msg.images = {prefix + std::string((4u << 20) - prefix.size(), 'A'),
                prefix + std::string((4u << 20) + 1 - prefix.size(), 'B')};
  // use_future lets the test thread block on the coroutine's completion without running the
  // executor itself.
  auto done = boost::asio::co_spawn(
      s->server().executor(),
      s->server().HandlePrompt(util::Context::Background(), conn, std::move(msg)),
      boost::asio::use_future);
  // Generous limits, since copying and sending two 4 MiB strings can be slow on a loaded machine.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(s->WaitReceived("\"method\":\"turn/start\"", 10s));
  auto params = LastParams(*s, "turn/start");
  const auto& input = params.at("input").as_array();
  ASSERT_EQ(input.size(), 1u);
  // The kept URL reaches the app-server whole, at exactly 4 MiB.
  EXPECT_EQ(input[0].at("url").as_string().size(), 4u << 20);
  EXPECT_TRUE(s->WaitLog(" images=1 "));
}

// Two prompts on thread R must produce one thread/resume; the server remembers threads it has
// already resumed.
TEST(Prompt, ThreadsAreResumedOnceAndFailuresAreReported) {
  auto s = Start();
  ASSERT_NE(s, nullptr);
  auto phone = s->Connect();
  ASSERT_NE(phone, nullptr);
  for (int i = 0; i < 2; ++i) {
    // The cwd here is not checked and not sent on resume; the exact resume params below show only
    // the thread id and the fixed policy.
    ASSERT_TRUE(phone->Send(R"({"type":"prompt","threadId":"R","text":"again","cwd":"/nonexistent"})"));
    EXPECT_EQ(Next(*phone).at("type"), "promptAccepted");
  }
  ASSERT_TRUE(s->WaitReceived("again"));
  EXPECT_EQ(Count(s->Received(), "\"method\":\"thread/resume\""), 1u);
  EXPECT_EQ(json::serialize(LastParams(*s, "thread/resume")),
            R"({"threadId":"R","approvalPolicy":"on-request","sandbox":"workspace-write"})");

  ASSERT_TRUE(phone->Send(R"({"type":"prompt","threadId":"BAD","text":"x"})"));
  // A failed resume is reported with the step name, then the rpc method, code and message from the
  // fake.
  EXPECT_EQ(Next(*phone).at("message"), "thread/resume: rpc thread/resume error -32600: thread not found: BAD");

  // promptAccepted goes out before the turn starts, so a failed start follows it.
  ASSERT_TRUE(phone->Send(R"({"type":"prompt","threadId":"FAIL","text":"x"})"));
  EXPECT_EQ(Next(*phone).at("type"), "promptAccepted");
  EXPECT_EQ(Next(*phone).at("message"), "turn/start: rpc turn/start error -32600: nope");
}

// HOME points at a temporary folder and the roots variable is cleared, so the default workspace
// root is that home folder.
TEST(Prompt, NewThreadsStartInACheckedWorkingDirectory) {
  testing::TempDir home("home");
  std::string project = home.Write("work/app/.keep", "");
  // Cuts "/.keep" off the written file's path to get the project folder.
  project = project.substr(0, project.rfind('/'));
  ::setenv("HOME", home.Path().c_str(), 1);
  ::unsetenv("TIDELINK_WORKSPACE_ROOTS");
  auto s = Start();
  ASSERT_NE(s, nullptr);
  auto phone = s->Connect();
  ASSERT_NE(phone, nullptr);

  // The home folder itself is rejected, with a matching audit line.
  ASSERT_TRUE(phone->Send(json::serialize(json::object{{"type", "prompt"}, {"text", "x"}, {"cwd", home.Path()}})));
  EXPECT_EQ(Next(*phone).at("message"), "rejected working directory: must be a project subdirectory, not the home root");
  EXPECT_TRUE(s->WaitLog("audit: prompt REJECTED cwd device=default conn="));
  EXPECT_TRUE(s->WaitLog(": must be a project subdirectory, not the home root\n"));

  // The path goes up and back into app with a trailing "/.", which must normalise to the project
  // folder. No threadId means a new thread, and the fake answers thread/start with T-new.
  ASSERT_TRUE(phone->Send(json::serialize(json::object{{"type", "prompt"}, {"text", "x"}, {"cwd", project + "/../app/."}})));
  auto accepted = Next(*phone);
  EXPECT_EQ(accepted.at("threadId"), "T-new");
  ASSERT_TRUE(s->WaitReceived("\"method\":\"turn/start\""));
  auto start = LastParams(*s, "thread/start");
  // The temporary folder may sit behind a symlink, so the expected cwd is the fully resolved path.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(project.c_str(), real), nullptr);
  EXPECT_EQ(start.at("cwd"), real);
  EXPECT_EQ(start.at("sandbox"), "workspace-write");
  EXPECT_EQ(start.at("approvalPolicy"), "on-request");
  // New threads are not started with an ephemeral flag.
  EXPECT_FALSE(start.contains("ephemeral"));

  // Without a working directory the app-server picks its own.
  ASSERT_TRUE(phone->Send(R"({"type":"prompt","text":"x","cwd":"  "})"));
  // A blank cwd counts as none rather than as an error.
  EXPECT_EQ(Next(*phone).at("type"), "promptAccepted");
  // With no cwd the thread/start params begin directly with sandbox.
  ASSERT_TRUE(s->WaitReceived(R"("params":{"sandbox":"workspace-write")"));
  ::unsetenv("HOME");
}

// Every notification is forwarded to every connected phone, and turn/started or a turn-end
// notification sets or clears the active turn the interrupt request uses.
TEST(Turns, TurnNotificationsDriveInterruptAndEveryPhoneGetsEveryEvent) {
  auto s = Start();
  ASSERT_NE(s, nullptr);
  auto a = s->Connect();
  auto b = s->Connect();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both phones must be registered before events are sent, or the first ones could reach only one
  // phone.
  ASSERT_TRUE(s->WaitLog("(2 total)"));

  // Only method and params are forwarded; emittedAtMs, sent beside them, is absent from the
  // expected frame.
  s->Control(R"({"send": {"method": "turn/started", "params": {"threadId": "T", "turn": {"id": "U"}}, "emittedAtMs": 1}})");
  s->Control(R"({"send": {"method": "item/agentMessage/delta", "params": {"threadId": "T", "delta": "x"}}})");
  // A notification without params arrives with params null.
  s->Control(R"({"send": {"method": "thread/started"}})");
  for (auto* p : {a.get(), b.get()}) {
    EXPECT_EQ(json::serialize(Next(*p)), R"({"type":"event","method":"turn/started","params":{"threadId":"T","turn":{"id":"U"}}})");
    EXPECT_EQ(Next(*p).at("method"), "item/agentMessage/delta");
    EXPECT_EQ(json::serialize(Next(*p)), R"({"type":"event","method":"thread/started","params":null})");
  }
  ASSERT_TRUE(a->Send(R"({"type":"interrupt","threadId":"T"})"));
  // The interrupt carries the turn id U remembered from turn/started.
  ASSERT_TRUE(s->WaitReceived(R"("method":"turn/interrupt","params":{"threadId":"T","turnId":"U"})"));

  // A prefixed turn end clears the active turn.
  s->Control(R"({"send": {"method": "codex/event/turn/completed", "params": {"threadId": "T", "turn": {"id": "U"}}}})");
  (void)Next(*a);
  ASSERT_TRUE(a->Send(R"({"type":"interrupt","threadId":"T"})"));
  // With no remembered turn and no turnId in the frame, the bridge replies itself and sends
  // nothing to the fake.
  EXPECT_EQ(Next(*a).at("message"), "interrupt: no active turn for thread");
  // An explicit turn id is passed on whatever the bridge knows.
  ASSERT_TRUE(a->Send(R"({"type":"interrupt","threadId":"T","turnId":"GONE"})"));
  // A given turnId goes straight to the fake, whose error comes back with the rpc details.
  EXPECT_EQ(Next(*a).at("message"), "turn/interrupt: rpc turn/interrupt error -32600: no active turn to interrupt");

  // Without a slash only the exact names count.
  s->Control(R"({"send": {"method": "turnStarted", "params": {"threadId": "T2", "turn": {"id": "V"}}}})");
  // "xturnStarted" only ends in the name and is not taken as a turn start; both events are still
  // forwarded and read off.
  s->Control(R"({"send": {"method": "xturnStarted", "params": {"threadId": "T3", "turn": {"id": "W"}}}})");
  (void)Next(*a);
  (void)Next(*a);
  EXPECT_EQ(s->server().ActiveTurn("T2"), "V");
  EXPECT_EQ(s->server().ActiveTurn("T3"), "");
}

// Payloads of 4096 bytes or more have inline base64 images replaced; 4095 bytes passes unchanged.
TEST(Turns, LargePayloadsHaveTheirInlineImagesScrubbed) {
  auto s = Start();
  ASSERT_NE(s, nullptr);
  auto phone = s->Connect();
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(s->WaitLog("(1 total)"));
  auto params_of_size = [](std::size_t size) {
    std::string head = R"({"url":"data:image/png;base64,iVBORw0KGgo+/=","pad":")";
    // Head plus padding plus the closing quote and brace (2 bytes) make exactly size bytes.
    std::string p = head + std::string(size - head.size() - 2, 'x') + "\"}";
    return p;
  };
  // Sizes sit just below, at and above the 4096 boundary.
  for (std::size_t size : {4095u, 4096u, 5000u}) {
    std::string params = params_of_size(size);
    ASSERT_EQ(params.size(), size);
    // The message is sent as a raw line: params are serialised as a JSON string, and its outer
    // quotes are removed so the escaped text can be spliced into the "send" string.
    s->Control(R"({"send": "{\"method\":\"item/completed\",\"params\":)" +
               json::serialize(json::string(params)).substr(1, json::serialize(json::string(params)).size() - 2) + "}\"}");
    auto ev = phone->Recv();
    ASSERT_TRUE(ev.has_value());
    if (size <= 4095) {
      EXPECT_NE(ev->find("data:image/png;base64,iVBORw0KGgo+/="), std::string::npos) << size;
    } else {
      // The whole data URL, including the + / = characters, becomes the fixed jpeg placeholder
      // while the text after it is kept.
      EXPECT_NE(ev->find(R"("url":"data:image/jpeg;base64,_stripped_","pad":"xxx)"), std::string::npos) << size;
    }
  }
}

// Push notices are logged only while no phone is connected; "no channel configured" shows one
// device registered but no delivery channel.
TEST(Turns, PushLinesOnlyWhenNoPhoneIsConnected) {
  auto s = Start();
  ASSERT_NE(s, nullptr);
  {
    auto phone = s->Connect();
    ASSERT_NE(phone, nullptr);
    ASSERT_TRUE(phone->Send(R"({"type":"registerPush","pushToken":"tok","platform":"ios"})"));
    EXPECT_EQ(Next(*phone).at("type"), "pushRegistered");
    // A turn end while the phone is connected is only forwarded, so no push line appears.
    s->Control(R"({"send": {"method": "turn/completed", "params": {"threadId": "T", "turn": {"id": "U", "status": "failed"}}}})");
    (void)Next(*phone);
    phone->Close();
  }
  // The push check after this relies on the disconnect having been handled first.
  ASSERT_TRUE(s->WaitLog("audit: ws disconnected"));
  EXPECT_EQ(s->Log().find("push["), std::string::npos) << "a phone was connected";
  s->Control(R"({"send": {"method": "turn/completed", "params": {"threadId": "T", "turn": {"id": "U", "status": "failed"}}}})");
  // A failed turn still gives the turnDone push text.
  EXPECT_TRUE(s->WaitLog("push[turnDone] \"Codex\" -> \"任务完成\" to 1 device(s) (no channel configured)\n"));
  // A turn end without a thread id is forwarded but changes nothing and pushes nothing.
  s->Control(R"({"send": {"method": "turn/completed", "params": {"turn": {"id": "U"}}}})");
  s->Control(R"({"send": {"id": 0, "method": "item/fileChange/requestApproval", "params": {"threadId": "T"}}})");
  // An approval request with id 0 gives its own push notice.
  EXPECT_TRUE(s->WaitLog("push[approval] \"Codex 需要批准\" -> \"有命令/改动等待你确认\" to 1 device(s) (no channel configured)\n"));
  // Still one turnDone: the turn end without a thread id, sent before the approval, pushed
  // nothing. This relies on the fake's lines being handled in order.
  EXPECT_EQ(Count(s->Log(), "push[turnDone]"), 1u);
}

// A phone that stops reading must lose its writer on the write timeout while other phones keep
// getting every event.
TEST(Writer, AStalledWriteKillsOnlyThatPhonesWriter) {
  InProcServer::Options o;
  o.server.write_timeout = 300ms;
  auto s = Start(o);
  ASSERT_NE(s, nullptr);
  testing::PhoneOptions slow_opts;
  slow_opts.target = "/ws?token=secret";
  // A small receive buffer together with PauseReading makes the slow phone's socket fill quickly.
  slow_opts.receive_buffer = 4096;
  std::string err;
  auto slow = Phone::Connect(s->port(), slow_opts, &err);
  ASSERT_NE(slow, nullptr) << err;
  slow->PauseReading();
  auto fast = s->Connect();
  ASSERT_NE(fast, nullptr);
  ASSERT_TRUE(s->WaitLog("(2 total)"));
  // Far more than the socket buffers of the stalled phone hold.
  const std::string big(32000, 'z');
  // 200 events of about 32 KB, roughly 6.4 MB in total.
  for (int i = 0; i < 200; ++i)
    s->Control(R"({"send": {"method": "item/agentMessage/delta", "params": {"delta": ")" + big + R"("}}})");
  // The fast phone gets all 200 events even though the other phone's writes are stuck.
  EXPECT_EQ(fast->Drain(1s).size(), 200u);
  ASSERT_TRUE(s->WaitLog("bridge: writePump dead for conn ", 10s)) << s->Log();
  // The write fails on the 300 ms timeout set above.
  EXPECT_TRUE(s->WaitLog(": i/o timeout\n"));
  // The stalled phone stays listed until it goes away.
  EXPECT_EQ(s->server().ConnCount(), 2u);
}

// Approval request with rpc id 7 for thread T; the bridge gives it its own id for the phones.
constexpr const char* kApproval = R"({"send": {"id": 7, "method": "item/commandExecution/requestApproval", "params": {"threadId": "T", "command": "ls"}}})";

// Returns an empty id if the frame is not an object or has no id, so a missing id shows up in
// later checks rather than crashing.
std::string ApprovalId(const json::value& v) {
  EXPECT_EQ(v.at("type"), "approval");
  return v.is_object() && v.as_object().contains("id") ? std::string(v.at("id").as_string()) : "";
}

std::string Decision(const std::string& id, const std::string& d) {
  return json::serialize(json::object{{"type", "approvalDecision"}, {"id", id}, {"decision", d}});
}

// The connection that prompted thread T owns approvals for T; the tablet, a second device with its
// own token, may neither see nor answer them.
TEST(Approvals, TheOwnerDecidesOthersAreRefused) {
  InProcServer::Options o;
  o.device_tokens = {{"tablet", "tab"}};
  auto s = Start(o);
  ASSERT_NE(s, nullptr);
  auto owner = s->Connect();
  auto other = s->Connect("tab");
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(owner->Send(R"({"type":"prompt","threadId":"T","text":"go"})"));
  EXPECT_EQ(Next(*owner).at("type"), "promptAccepted");
  ASSERT_TRUE(s->WaitReceived("\"method\":\"turn/start\""));

  s->Control(kApproval);
  auto shown = Next(*owner);
  std::string id = ApprovalId(shown);
  // The phone-facing id is 32 characters, not the rpc id 7 from the fake.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(json::serialize(shown.at("params")), R"({"threadId":"T","command":"ls"})");
  EXPECT_TRUE(other->Drain(300ms).empty()) << "only the owner's connections see it";
  EXPECT_TRUE(s->WaitLog("audit: approval " + id + " surfaced method=item/commandExecution/requestApproval owner=default\n"));

  ASSERT_TRUE(other->Send(Decision(id, "approve")));
  // A decision from another device gets an error reply and is logged as DENIED-FOREIGN.
  EXPECT_EQ(Next(*other).at("message"), "not your approval to answer");
  EXPECT_TRUE(s->WaitLog("audit: approval " + id + " DENIED-FOREIGN by device=tablet (owner=default)\n"));

  // sync lists every waiting request, whoever owns it.
  ASSERT_TRUE(other->Send(R"({"type":"sync"})"));
  // sync sends the waiting request even to the device that may not answer it.
  auto synced = other->RecvType("approval");
  ASSERT_TRUE(synced.has_value());

  ASSERT_TRUE(owner->Send(Decision(id, "allow")));
  // Both decisions are sent at once; only "allow" reaches the fake, as "accept" for this item/
  // method.
  ASSERT_TRUE(owner->Send(Decision(id, "deny")));  // dropped: the first one is used
  ASSERT_TRUE(s->WaitReceived(R"({"jsonrpc":"2.0","id":7,"result":{"decision":"accept"}})"));
  EXPECT_TRUE(s->WaitLog("audit: approval " + id + " decided=\"allow\" by device=default conn="));
  // Answered: a late decision gets no reply and sync no longer lists it.
  ASSERT_TRUE(owner->Send(Decision(id, "allow")));
  ASSERT_TRUE(owner->Send(R"({"type":"sync"})"));
  // After the answer, neither the late decision nor sync produces an approval frame.
  for (const auto& m : owner->Drain(400ms)) EXPECT_EQ(m.find("\"approval\""), std::string::npos) << m;
}

// A request whose thread no phone prompted has no owner; with two devices connected nobody may
// answer it, and after approval_timeout (700 ms) the bridge declines it itself.
TEST(Approvals, WithoutAnOwnerSeveralDevicesMakeItAmbiguousAndSilenceIsRefused) {
  InProcServer::Options o;
  o.device_tokens = {{"tablet", "tab"}};
  o.server.approval_timeout = 700ms;
  auto s = Start(o);
  ASSERT_NE(s, nullptr);
  auto a = s->Connect();
  auto b = s->Connect("tab");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(s->WaitLog("(2 total)"));
  s->Control(R"({"send": {"id": 1, "method": "execCommandApproval", "params": {"conversationId": "C"}}})");
  std::string id = ApprovalId(Next(*a));
  // Unowned requests go to every connected device under the same id.
  EXPECT_EQ(ApprovalId(Next(*b)), id);
  ASSERT_TRUE(a->Send(Decision(id, "yes")));
  EXPECT_EQ(Next(*a).at("message"), "approval owner ambiguous; cannot answer");
  EXPECT_TRUE(s->WaitLog("audit: approval " + id + " DENIED-AMBIGUOUS by device=default (no owner, multiple devices)\n"));
  // Nobody could answer: refused at the time-out, in the legacy vocabulary for this method.
  EXPECT_TRUE(s->WaitReceived(R"({"jsonrpc":"2.0","id":1,"result":{"decision":"denied"}})", 5s));
}

// The conversationId C of a legacy request is matched to thread C, so a second connection of the
// same device may answer; "Yes" with a capital letter counts as a refusal.
TEST(Approvals, OneDeviceOverTwoConnectionsMayAnswerAndTheConversationIdFindsTheOwner) {
  auto s = Start();
  ASSERT_NE(s, nullptr);
  auto a = s->Connect();
  auto a2 = s->Connect();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a2, nullptr);
  ASSERT_TRUE(a->Send(R"({"type":"prompt","threadId":"C","text":"go"})"));
  EXPECT_EQ(Next(*a).at("type"), "promptAccepted");
  ASSERT_TRUE(s->WaitReceived("\"method\":\"turn/start\""));
  s->Control(R"({"send": {"id": "s1", "method": "applyPatchApproval", "params": {"conversationId": "C"}}})");
  std::string id = ApprovalId(Next(*a));
  EXPECT_TRUE(s->WaitLog(" surfaced method=applyPatchApproval owner=default\n"));
  ASSERT_TRUE(a2->Send(Decision(id, "Yes")));  // not a yes: refused
  // The fake's string id "s1" is echoed unchanged in the answer.
  EXPECT_TRUE(s->WaitReceived(R"({"jsonrpc":"2.0","id":"s1","result":{"decision":"denied"}})"));
}

// A phone connecting later is sent the waiting requests it may answer: the tablet gets only the
// unowned one, the owner device gets both.
TEST(Approvals, APhoneThatConnectsLateReceivesTheWaitingRequests) {
  InProcServer::Options o;
  o.device_tokens = {{"tablet", "tab"}};
  auto s = Start(o);
  ASSERT_NE(s, nullptr);
  {
    auto owner = s->Connect();
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(owner->Send(R"({"type":"prompt","threadId":"T","text":"go"})"));
    EXPECT_EQ(Next(*owner).at("type"), "promptAccepted");
    ASSERT_TRUE(s->WaitReceived("\"method\":\"turn/start\""));
    owner->Close();
  }
  ASSERT_TRUE(s->WaitLog("audit: ws disconnected"));
  s->Control(kApproval);                                                                        // owned
  s->Control(R"({"send": {"id": 8, "method": "item/fileChange/requestApproval", "params": {}}})");  // unowned
  // The unowned request is logged with an empty owner, the one for thread T with owner default.
  ASSERT_TRUE(s->WaitLog("owner=\n"));
  ASSERT_TRUE(s->WaitLog("owner=default\n"));

  auto tablet = s->Connect("tab");
  ASSERT_NE(tablet, nullptr);
  auto only = Next(*tablet);
  EXPECT_EQ(only.at("method"), "item/fileChange/requestApproval");
  // Nothing besides the unowned request reaches the tablet.
  EXPECT_TRUE(tablet->Drain(300ms).empty());
  tablet->Close();
  // Waiting for the tablet's disconnect keeps it from counting as a second device when the owner
  // returns.
  ASSERT_TRUE(s->WaitLog("device=tablet\n"));

  auto owner = s->Connect();
  ASSERT_NE(owner, nullptr);
  std::vector<std::string> methods;
  std::string command_id;
  for (int i = 0; i < 2; ++i) {
    auto v = Next(*owner);
    methods.emplace_back(v.at("method").as_string());
    if (methods.back() == "item/commandExecution/requestApproval") command_id = ApprovalId(v);
  }
  // The two requests may arrive in either order, so the names are sorted before comparing.
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"item/commandExecution/requestApproval",
                                               "item/fileChange/requestApproval"}));
  // The id taken from the resent frame still answers the original request 7.
  ASSERT_TRUE(owner->Send(Decision(command_id, "approve")));
  EXPECT_TRUE(s->WaitReceived(R"({"jsonrpc":"2.0","id":7,"result":{"decision":"accept"}})"));
}

}  // namespace
}  // namespace tidelink
