// `tideport serve` as a program: tokens, the HTTP routes, connection limits and the phone
// protocol's thread operations, with phones connected over WebSocket and the fake app-server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "support/paths.h"
#include "support/serve_process.h"

namespace tidelink {
namespace {

using namespace std::chrono_literals;
using testing::Phone;
using testing::ServeProcess;
namespace json = boost::json;

// Records a non-fatal failure with the reason text when the process fails to start, but still
// returns the null pointer, so every caller follows it with its own ASSERT_NE before using the
// result.
std::unique_ptr<ServeProcess> StartServe(ServeProcess::Options o) {
  std::string why;
  auto s = ServeProcess::Start(std::move(o), &why);
  EXPECT_NE(s, nullptr) << why;
  return s;
}

// Defaults to "secret", the token that StartServe's default options accept in every test here; the
// failure message carries the connect error, such as the HTTP status.
std::unique_ptr<Phone> MustConnect(ServeProcess& s, const std::string& token = "secret") {
  std::string error;
  auto p = s.Connect(token, &error);
  EXPECT_NE(p, nullptr) << error;
  return p;
}

// A missing message records a failure and yields a null JSON value instead of parsing nothing;
// later lookups such as at() on that null value throw, and gtest reports the throw as a failure of
// that test.
json::value Parse(const std::optional<std::string>& msg) {
  EXPECT_TRUE(msg.has_value());
  return msg ? json::parse(*msg) : json::value();
}

// Three threads; B is archived.
constexpr const char* kThreads =
    R"({"on": "thread/list", "match": {"archived": false}, "result": {"data": [)"
    R"({"id": "A", "name": "alpha", "preview": "p", "cwd": "/a", "updatedAt": 1, "source": "vscode", "status": {"type": "idle"}, "extra": {"x": 1}},)"
    R"({"id": "B", "name": null, "preview": "beta", "cwd": "/b", "updatedAt": 2, "source": {"custom": "x"}, "status": {"type": "notLoaded"}},)"
    R"({"id": "C", "name": "gamma", "preview": "p", "cwd": "/c", "updatedAt": 3, "source": "cli", "status": {"type": "active", "activeFlags": []}}]}})"
    "\n"
    R"({"on": "thread/list", "match": {"archived": true}, "result": {"data": [{"id": "B"}]}})"
    "\n";

// Keeps the server's order, so comparing against a vector checks both which threads were listed
// and in what order.
std::vector<std::string> Ids(const json::value& sessions) {
  std::vector<std::string> ids;
  for (const auto& t : sessions.at("data").as_array()) ids.emplace_back(t.at("id").as_string());
  return ids;
}

// With both -token and $TIDELINK_BRIDGE_TOKEN set, the flag's token wins: the ready line shows the
// fingerprint of "secret", "secret" connects, and the environment's token is refused with a 401.
TEST(ServeStart, TokenPrecedenceAndTheReadyLine) {
  // sha256("secret") begins 2bb80d53; sha256("envtok") begins with the fingerprint printed below.
  auto flag_wins = StartServe({.token = "secret", .env = {{"TIDELINK_BRIDGE_TOKEN", "envtok"}}});
  ASSERT_NE(flag_wins, nullptr);
  // Matches the whole of stdout, so the ready line must be the only thing printed there and must
  // end in exactly one newline.
  EXPECT_EQ(flag_wins->child().Out(), "tidelink bridge ready on ws://127.0.0.1:" +
                                          std::to_string(flag_wins->port()) +
                                          "/ws (token sha256:2bb80d53)\n");
  EXPECT_NE(MustConnect(*flag_wins, "secret"), nullptr);
  std::string err;
  EXPECT_EQ(flag_wins->Connect("envtok", &err), nullptr);
  EXPECT_NE(err.find("401"), std::string::npos) << err;

  // An empty -token falls back to the variable.
  auto from_env = StartServe({.token = "", .env = {{"TIDELINK_BRIDGE_TOKEN", "secret"}}, .args = {"-token", ""}});
  ASSERT_NE(from_env, nullptr);
  EXPECT_NE(from_env->child().Out().find("(token sha256:2bb80d53)"), std::string::npos);
  EXPECT_NE(MustConnect(*from_env, "secret"), nullptr);
}

// The codex path does not exist, so an exit status of 1 with only the token message shows that the
// token check comes first. Having only TIDELINK_BRIDGE_TOKENS set shows that device tokens alone
// do not count as a pairing token.
TEST(ServeStart, NoTokenRefusesToStartBeforeTheAppServer) {
  auto r = tidelink::testing::Run({testing::TideportBin(), "-codex", "/nonexistent/codex", "serve"},
                                  {.set = {{"TIDELINK_BRIDGE_TOKENS", "phone:abc"}},
                                   .unset = {"TIDELINK_BRIDGE_TOKEN"}},
                                  10s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "serve: no pairing token: set $TIDELINK_BRIDGE_TOKEN or pass -token (or "
            "-dev-random-token for local dev)\n");

  // Flags after the subcommand are parsed as serve's own flags, and serve has no -codex, so the
  // flag parser rejects it with status 2. Before the subcommand, as in the run above, -codex is
  // accepted.
  auto bad_flag = tidelink::testing::Run({testing::TideportBin(), "serve", "-codex", "x"}, {}, 10s);
  EXPECT_EQ(bad_flag.exit_code, 2);
  EXPECT_NE(bad_flag.err.find("flag provided but not defined: -codex"), std::string::npos);
}

// Each of the two runs must print its own token: 32 lowercase hex characters that connect, and
// that differ between the runs.
TEST(ServeStart, DevRandomTokenIsNewEachRunAndWorks) {
  std::string tokens[2];
  for (auto& token : tokens) {
    auto s = StartServe({.token = "", .args = {"-dev-random-token"}});
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->WaitForErr("  dev token: "));
    std::string err = s->child().Err();
    // rfind with position 0 only matches at the start, so the warning must be the very first line
    // of stderr.
    EXPECT_EQ(err.rfind("WARNING: no token configured; using a random dev token (printed once below)\n", 0), 0u) << err;
    // 13 is the length of "  dev token: ", so at points just past the label, and the token runs
    // from there to the end of that line.
    auto at = err.find("  dev token: ") + 13;
    token = err.substr(at, err.find('\n', at) - at);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(MustConnect(*s, token), nullptr);
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(ServeStart, DeviceTokensFromTheEnvironment) {
  // The entries are split at the first colon, with names and tokens trimmed. " phone :
  // tok:with:colons " gives device phone with token "tok:with:colons". "no-colon" has no colon,
  // ":noname" has an empty name, "x:" has an empty token, and "dup:secret" reuses the default
  // token, so it is dropped with the warning below. The trailing comma leaves an empty entry.
  auto s = StartServe({.env = {{"TIDELINK_BRIDGE_TOKENS",
                                " phone : tok:with:colons ,no-colon, tablet:t2,:noname,x:, dup:secret,"}}});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WaitForErr(
      "audit: WARNING device \"dup\" token collides with \"default\"; ignoring (per-device "
      "revocation needs distinct tokens)\n"));
  auto phone = MustConnect(*s, "tok:with:colons");
  ASSERT_NE(phone, nullptr);
  // The audit line names the device whose token matched, so each device is identified separately.
  EXPECT_TRUE(s->WaitForErr(" device=phone from 127.0.0.1:"));
  auto tablet = MustConnect(*s, "t2");
  ASSERT_NE(tablet, nullptr);
  EXPECT_TRUE(s->WaitForErr(" device=tablet from 127.0.0.1:"));
  // No broken entry yields a usable token. That covers the whole colon-less entry, the token of
  // the nameless entry, the part of a colon-bearing token before its second colon, and the empty
  // string.
  for (const char* refused : {"no-colon", "noname", "tok", ""}) {
    std::string err;
    EXPECT_EQ(s->Connect(refused, &err), nullptr) << refused;
  }
}

// Only the exact path /healthz answers 200 with body "ok"; unknown paths and a trailing slash give
// 404. Failed /ws authentication gives 401 and an audit line naming the client.
TEST(ServeHttp, RoutesStatusesAndAuditLines) {
  auto s = StartServe({});
  ASSERT_NE(s, nullptr);
  auto health = testing::HttpGet(s->port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(testing::HttpGet(s->port(), "/nothing").status, 404);
  EXPECT_EQ(testing::HttpGet(s->port(), "/healthz/").status, 404);

  // With X-Forwarded-For present, its first entry, trimmed of spaces, is logged as the client, and
  // the later hop is ignored.
  auto denied = testing::HttpGet(s->port(), "/ws?token=wrong", {{"X-Forwarded-For", " 10.1.2.3 , 5.6.7.8"}});
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, "unauthorized\n");
  EXPECT_TRUE(s->WaitForErr("audit: ws auth FAILED from 10.1.2.3\n"));
  (void)testing::HttpGet(s->port(), "/ws", {{"X-Real-IP", "192.0.2.9"}});
  EXPECT_TRUE(s->WaitForErr("audit: ws auth FAILED from 192.0.2.9\n"));
  (void)testing::HttpGet(s->port(), "/ws?token=");
  EXPECT_TRUE(s->WaitForErr("audit: ws auth FAILED from 127.0.0.1:"));

  // A valid token on a request that is not a WebSocket handshake: the WebSocket layer refuses it.
  EXPECT_EQ(testing::HttpGet(s->port(), "/ws?token=secret").status / 100, 4);

  // Every log line carries the local date and time.
  std::string err = s->child().Err();
  // The 20 characters before the first audit text are the timestamp prefix. The checks find
  // slashes at 4 and 7, a colon at 13 and a trailing space at 19, which fits a year/month/day
  // hours:minutes:seconds stamp.
  auto at = err.find("audit: ws auth FAILED");
  ASSERT_GE(at, 20u);
  std::string stamp = err.substr(at - 20, 20);
  EXPECT_EQ(stamp[4], '/');
  EXPECT_EQ(stamp[7], '/');
  EXPECT_EQ(stamp[13], ':');
  EXPECT_EQ(stamp[19], ' ');
}

// Eight phones fill the connection cap. A ninth WebSocket handshake and a plain GET with a valid
// token both get 503, which shows the cap is checked before the WebSocket upgrade. Closing one
// phone frees a slot again.
TEST(ServeHttp, TheNinthConnectionIsRefusedUntilOneCloses) {
  auto s = StartServe({});
  ASSERT_NE(s, nullptr);
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < 8; ++i) {
    phones.push_back(MustConnect(*s));
    ASSERT_NE(phones.back(), nullptr);
  }
  // Waiting for "(8 total)" ensures that the server has counted all eight connections before the
  // ninth attempt, so the refusal cannot come from connections still being registered.
  ASSERT_TRUE(s->WaitForErr("(8 total)\n"));
  std::string err;
  EXPECT_EQ(s->Connect("secret", &err), nullptr);
  EXPECT_NE(err.find("503"), std::string::npos) << err;
  EXPECT_TRUE(s->WaitForErr("audit: ws rejected (at cap) device=default from 127.0.0.1:"));
  auto refused = testing::HttpGet(s->port(), "/ws?token=secret");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many connections\n");

  // The next connect waits for the disconnect audit line; connecting earlier could still find the
  // cap full.
  phones.back()->Close();
  ASSERT_TRUE(s->WaitForErr("audit: ws disconnected conn="));
  EXPECT_NE(MustConnect(*s), nullptr);
}

TEST(ServeWs, MessagesUpToTheLimitAreReadLargerOnesClose1009) {
  auto s = StartServe({.script = kThreads});
  ASSERT_NE(s, nullptr);
  // Builds a list request of exactly size bytes. The prefix {"type":"list","pad":" is 22 bytes, so
  // make(32768) is 22 + 32744 padding x's + 2 closing bytes. 32768 is served, and one byte more
  // closes the connection with 1009.
  auto make = [](std::size_t size) {
    std::string m = R"({"type":"list","pad":")";
    m += std::string(size - m.size() - 2, 'x');
    m += "\"}";
    return m;
  };
  auto phone = MustConnect(*s);
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(phone->Send(make(32768)));
  EXPECT_TRUE(phone->RecvType("sessions", 5s).has_value());
  // The server may close while the phone is still writing, so only the close code is asserted.
  (void)phone->Send(make(32769));
  EXPECT_EQ(phone->WaitClosed(5s), 1009);
  EXPECT_TRUE(s->WaitForErr("audit: ws disconnected conn="));
}

// Each frame gets a fresh connection because the server closes after any one of them. The frames
// are a string limit, a fractional limit, a non-string image, non-JSON, and a JSON array instead
// of an object.
TEST(ServeWs, UndecodableFramesCloseTheConnection) {
  auto s = StartServe({.script = kThreads});
  ASSERT_NE(s, nullptr);
  for (const char* frame : {R"({"type":"read","limit":"5"})", R"({"type":"read","limit":1.5})",
                            R"({"type":"prompt","images":[1]})", "not json", "[]"}) {
    auto phone = MustConnect(*s);
    ASSERT_NE(phone, nullptr);
    ASSERT_TRUE(phone->Send(frame));
    EXPECT_TRUE(phone->WaitClosed(5s).has_value()) << frame;
  }
  EXPECT_TRUE(s->WaitForErr(": bridge: e2ee frame rejected\n"));
  // No thread/read ever reaches the app-server, so decoding fails before anything is forwarded.
  EXPECT_EQ(s->Received().find("thread/read"), std::string::npos);
}

TEST(ServeProtocol, ListSyncAndUnknownTypes) {
  auto s = StartServe({.script = kThreads});
  ASSERT_NE(s, nullptr);
  auto phone = MustConnect(*s);
  ASSERT_NE(phone, nullptr);

  // The capitalised "Type" key and the unknown extra key are accepted. The reply leaves out B,
  // which the archived query returns, and drops thread A's extra member.
  ASSERT_TRUE(phone->Send(R"({"Type": "list", "unknownKey": [1, {"x": null}]})"));
  auto sessions = Parse(phone->RecvType("sessions"));
  EXPECT_EQ(Ids(sessions), (std::vector<std::string>{"A", "C"}));
  // Exactly the seven members of a summary.
  EXPECT_EQ(json::serialize(sessions.at("data").at(0)),
            R"({"id":"A","name":"alpha","preview":"p","cwd":"/a","updatedAt":1,"source":"vscode","status":{"type":"idle"}})");

  // Each bad frame gets an error message but keeps the connection open, since the same phone is
  // reused. Type values match case-sensitively, a missing type reads as empty, and a delete
  // without threadId never calls thread/archive.
  struct Case {
    const char* frame;
    const char* message;
  } errors[] = {{R"({"type": "LIST"})", "unknown type: LIST"},
                {R"({"type": ""})", "unknown type: "},
                {R"({})", "unknown type: "},
                {R"({"type": "delete"})", "delete: missing threadId"}};
  for (const auto& c : errors) {
    ASSERT_TRUE(phone->Send(c.frame));
    auto reply = Parse(phone->Recv());
    EXPECT_EQ(reply.at("type"), "error") << c.frame;
    EXPECT_EQ(reply.at("message"), c.message) << c.frame;
  }
  EXPECT_EQ(s->Received().find("thread/archive"), std::string::npos);

  ASSERT_TRUE(phone->Send(R"({"type": "sync"})"));
  EXPECT_EQ(Ids(Parse(phone->RecvType("sessions"))), (std::vector<std::string>{"A", "C"}));
}

// In each case the appended rule answers the archived query with every thread, an error, or
// nothing. Every time, all three threads are listed, including B, so none of these answers removes
// anything.
TEST(ServeProtocol, ArchivedFilterFallsBack) {
  struct Case {
    std::string archived_rule;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"on": "thread/list", "match": {"archived": true}, "result": {"data": [{"id": "A"}, {"id": "B"}, {"id": "C"}]}})", {"A", "B", "C"}},
      {R"({"on": "thread/list", "match": {"archived": true}, "error": {"code": -1, "message": "no"}})", {"A", "B", "C"}},
      {R"({"on": "thread/list", "match": {"archived": true}, "result": {"data": []}})", {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    auto s = StartServe({.script = std::string(kThreads) + c.archived_rule + "\n"});
    ASSERT_NE(s, nullptr);
    auto phone = MustConnect(*s);
    ASSERT_NE(phone, nullptr);
    ASSERT_TRUE(phone->Send(R"({"type": "list"})"));
    EXPECT_EQ(Ids(Parse(phone->RecvType("sessions"))), c.ids) << c.archived_rule;
  }
}

// A failing thread/list reaches the phone as an error naming the method, code and message. The
// same failure during sync sends nothing at all within 300ms.
TEST(ServeProtocol, ListAndSyncWhenTheAppServerFails) {
  auto s = StartServe({.script = R"({"on": "thread/list", "error": {"code": -32600, "message": "Not initialized"}})"});
  ASSERT_NE(s, nullptr);
  auto phone = MustConnect(*s);
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(phone->Send(R"({"type": "list"})"));
  auto reply = Parse(phone->Recv());
  EXPECT_EQ(reply.at("message"), "rpc thread/list error -32600: Not initialized");
  ASSERT_TRUE(phone->Send(R"({"type": "sync"})"));
  EXPECT_TRUE(phone->Drain(300ms).empty());
}

TEST(ServeProtocol, ReadCutsToTheLastTurns) {
  // Five turns under "thread"; the same thread again with the turns at the top level.
  const std::string turns =
      R"([{"id": "u1", "items": [{"type": "userMessage"}]}, {"id": "u2", "items": []}, {"id": "u3", "items": []},)"
      R"( {"id": "u4", "items": [{"type": "agentMessage", "n": 12345678901234567890}]}, {"id": "u5", "items": [{"type": "reasoning"}]}])";
  // One rule nests the five turns under "thread" and one keeps them at the top level, so both
  // shapes are cut. A third rule makes the read fail.
  auto s = StartServe({.script =
      R"({"on": "thread/read", "match": {"threadId": "T"}, "result": {"thread": {"id": "T", "turns": )" + turns + R"(}, "readState": null}})" "\n"
      R"({"on": "thread/read", "match": {"threadId": "top"}, "result": {"turns": )" + turns + "}}\n"
      R"({"on": "thread/read", "match": {"threadId": "missing"}, "error": {"code": -32600, "message": "thread not loaded: missing"}})" "\n"});
  ASSERT_NE(s, nullptr);
  auto phone = MustConnect(*s);
  ASSERT_NE(phone, nullptr);

  ASSERT_TRUE(phone->Send(R"({"type": "read", "threadId": "T", "limit": 2})"));
  auto cut = phone->RecvType("thread");
  ASSERT_TRUE(cut.has_value());
  auto v = json::parse(*cut);
  EXPECT_EQ(v.at("threadId"), "T");
  EXPECT_EQ(v.at("truncated"), true);
  EXPECT_EQ(v.at("total"), 5);
  const auto& kept = v.at("thread").at("thread").at("turns").as_array();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].at("id"), "u4");
  EXPECT_EQ(kept[1].at("id"), "u5");
  // Numbers pass through exactly.
  EXPECT_NE(cut->find("12345678901234567890"), std::string::npos);
  EXPECT_TRUE(s->WaitForErr(
      "audit: read thread=T device=default conn=" ));
  EXPECT_TRUE(s->WaitForErr(
      " limit=2 truncated=true total=5 returnedTurns=2 types=agentMessage=1,reasoning=1\n"));

  // A limit equal to the turn count, zero, absent or negative returns all five turns unchanged,
  // with no truncated or total members.
  for (const char* frame : {R"({"type": "read", "threadId": "top", "limit": 5})",
                            R"({"type": "read", "threadId": "top", "limit": 0})",
                            R"({"type": "read", "threadId": "top"})",
                            R"({"type": "read", "threadId": "top", "limit": -3})"}) {
    ASSERT_TRUE(phone->Send(frame));
    auto whole = Parse(phone->RecvType("thread"));
    EXPECT_FALSE(whole.as_object().contains("truncated")) << frame;
    EXPECT_FALSE(whole.as_object().contains("total")) << frame;
    EXPECT_EQ(whole.at("thread").at("turns").as_array().size(), 5u) << frame;
  }
  // A limit of 1 cuts the top-level list too, and reports the total of five.
  ASSERT_TRUE(phone->Send(R"({"type": "read", "threadId": "top", "limit": 1})"));
  auto top = Parse(phone->RecvType("thread"));
  EXPECT_EQ(top.at("total"), 5);
  EXPECT_EQ(top.at("thread").at("turns").as_array().size(), 1u);

  ASSERT_TRUE(phone->Send(R"({"type": "read", "threadId": "missing"})"));
  auto failed = Parse(phone->RecvType("error"));
  EXPECT_EQ(failed.at("message"), "rpc thread/read error -32600: thread not loaded: missing");
  // The request forwarded to the app-server asks for the thread's turns, which the cut needs.
  EXPECT_NE(s->Received().find(R"("params":{"threadId":"T","includeTurns":true})"), std::string::npos);
}

// A successful archive replies "deleted" and then sends a fresh sessions list. A failed one wraps
// the rpc error with a "thread/archive: " prefix, and no list follows it.
TEST(ServeProtocol, DeleteArchivesThenSendsAFreshList) {
  auto s = StartServe({.script = std::string(kThreads) +
      R"({"on": "thread/archive", "match": {"threadId": "A"}, "result": {}})" "\n"
      R"({"on": "thread/archive", "match": {"threadId": "Z"}, "error": {"code": -32600, "message": "no rollout found for thread id Z"}})" "\n"});
  ASSERT_NE(s, nullptr);
  auto phone = MustConnect(*s);
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(phone->Send(R"({"type": "delete", "threadId": "A"})"));
  auto deleted = Parse(phone->Recv());
  EXPECT_EQ(deleted.at("type"), "deleted");
  EXPECT_EQ(deleted.at("threadId"), "A");
  EXPECT_EQ(Parse(phone->Recv()).at("type"), "sessions");
  EXPECT_TRUE(s->WaitForErr("audit: archive thread=A device=default\n"));

  ASSERT_TRUE(phone->Send(R"({"type": "delete", "threadId": "Z"})"));
  auto failed = Parse(phone->Recv());
  EXPECT_EQ(failed.at("message"), "thread/archive: rpc thread/archive error -32600: no rollout found for thread id Z");
  EXPECT_TRUE(phone->Drain(300ms).empty());
}

TEST(ServeProtocol, RegisterPush) {
  auto s = StartServe({});
  ASSERT_NE(s, nullptr);
  auto phone = MustConnect(*s);
  ASSERT_NE(phone, nullptr);
  // An empty push token gets no reply: the next reply read is the one for p1, and the final drain
  // finds nothing left over.
  ASSERT_TRUE(phone->Send(R"({"type": "registerPush", "pushToken": ""})"));
  ASSERT_TRUE(phone->Send(R"({"type": "registerPush", "pushToken": "p1", "platform": "ios"})"));
  EXPECT_EQ(Parse(phone->Recv()).at("type"), "pushRegistered");
  // The same token with another platform is answered, but the stderr checks below show that it
  // does not count as a second device.
  ASSERT_TRUE(phone->Send(R"({"type": "registerPush", "pushToken": "p1", "platform": "android"})"));
  EXPECT_EQ(Parse(phone->Recv()).at("type"), "pushRegistered");
  EXPECT_TRUE(phone->Drain(200ms).empty());
  std::string err = s->child().Err();
  EXPECT_NE(err.find("push device registered (1 total)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("push device registered (2 total)"), std::string::npos) << err;
}

// Each of 60 threads has a 400-character name. A slow phone with a 4096-byte receive buffer stops
// reading and requests 400 lists. The server must log that it is dropping frames for it, while a
// second phone still gets each of its 20 lists within 5 seconds.
TEST(ServeFanOut, ANeverReadingPhoneDoesNotHoldUpAnother) {
  // Replies of about 30 KB, so a phone that reads nothing backs up its socket at once.
  std::string list = R"({"on": "thread/list", "result": {"data": [)";
  for (int i = 0; i < 60; ++i) {
    // The leading comma is added for every entry but the first, so the data array stays valid
    // JSON.
    list += (i ? "," : "") + std::string(R"({"id": "t)") + std::to_string(i) + R"(", "name": ")" +
            std::string(400, 'n') + R"(", "preview": "", "cwd": "/w", "updatedAt": 1, "source": "cli", "status": {"type": "idle"}})";
  }
  list += "]}}\n";
  auto s = StartServe({.script = list});
  ASSERT_NE(s, nullptr);
  testing::PhoneOptions slow_opts;
  slow_opts.target = "/ws?token=secret";
  slow_opts.receive_buffer = 4096;
  auto slow = s->Connect(slow_opts);
  ASSERT_NE(slow, nullptr);
  slow->PauseReading();
  auto fast = MustConnect(*s);
  ASSERT_NE(fast, nullptr);
  // The slow phone asks for far more than its queue and socket can hold.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(slow->Send(R"({"type": "list"})"));
  // Up to 20s is allowed because the slow phone's queue and socket must fill first.
  ASSERT_TRUE(s->WaitForErr(" — dropping frames\n", 20s));
  // Meanwhile the other phone is served at once, every time.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(fast->Send(R"({"type": "list"})"));
    ASSERT_TRUE(fast->RecvType("sessions", 5s).has_value()) << i;
  }
  std::string err = s->child().Err();
  auto first = err.find("send buffer full for conn");
  // A second search, starting just past the first match, must find nothing, so the full-buffer
  // message appears once for that connection.
  EXPECT_EQ(err.find("send buffer full for conn", first + 1), std::string::npos) << "logged once per connection";
}

// The pids of the direct children of pid.
std::vector<int> ChildrenOf(int pid) {
  // Scans /proc for numeric entries, which are pids; atoi gives 0 for other names, and those are
  // skipped. Each one's stat line is read for its parent pid.
  std::vector<int> kids;
  DIR* d = ::opendir("/proc");
  while (auto* e = ::readdir(d)) {
    int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(st, line);
    // The command name in stat is in parentheses and may itself contain ')' or spaces, so parsing
    // starts after the last ')'. The +2 skips ") " to reach the state character and then the
    // parent pid.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid) kids.push_back(p);
  }
  ::closedir(d);
  return kids;
}

// The wrapper runs the fake app-server and then execs sleep, so the wrapper's pid lives on for 60
// seconds after its input ends. For both SIGINT and SIGTERM, serve must exit with status 0 within
// 10s, and that pid must be gone.
TEST(ServeStop, AnInterruptEndsWithStatusZeroAndNoChildLeft) {
  // An app-server that would outlive the end of its input: only a kill ends it.
  testing::TempDir dir("stop");
  std::string wrapper = dir.Write("codex", "#!/bin/sh\n\"" + testing::FixtureBin("fake_appserver") +
                                               "\" \"$@\"\nexec sleep 60\n");
  ::chmod(wrapper.c_str(), 0755);
  for (int sig : {SIGINT, SIGTERM}) {
    auto s = StartServe({.codex = wrapper});
    ASSERT_NE(s, nullptr);
    auto kids = ChildrenOf(s->child().Pid());
    ASSERT_EQ(kids.size(), 1u);
    auto phone = MustConnect(*s);
    ASSERT_NE(phone, nullptr);
    s->child().Signal(sig);
    EXPECT_EQ(s->child().Wait(10s), 0);
    std::ifstream st("/proc/" + std::to_string(kids[0]) + "/stat");
    // The pid's stat file no longer opening means the child was killed and reaped, not merely left
    // behind.
    EXPECT_FALSE(st.good()) << "the app-server child is still there";
  }
}

}  // namespace
}  // namespace tidelink
