// tideport's command line and diagnostic subcommands, run as a program against the fake app-server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/paths.h"
#include "support/subprocess.h"

namespace tidelink {
namespace {

using namespace std::chrono_literals;
using testing::RunResult;

// Minimal script: answering initialize lets tideport get past start-up. Tests append further rules
// on new lines.
constexpr const char* kInit = R"({"on": "initialize", "result": {"userAgent": "fake"}})";

class TideportCli : public ::testing::Test {
 protected:
  // Runs tideport with the fake app-server scripted by `script`.
  RunResult Tideport(const std::vector<std::string>& args, const std::string& script = kInit,
                     std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    // Each run rewrites script.jsonl. The fake records what tideport sent it in received.log,
    // which Received() reads back.
    testing::EnvOverrides env;
    env.set = {{"FAKE_APPSERVER_SCRIPT", dir_.Write("script.jsonl", script)},
               {"FAKE_APPSERVER_LOG", Log()}};
    // IMG_DATA_URL is removed from the inherited environment only when no extra variables are
    // given, so a caller passing extra_env controls it. demo-turn uses this to switch the image
    // input on.
    if (extra_env.empty()) env.unset = {"IMG_DATA_URL"};
    env.set.insert(env.set.end(), extra_env.begin(), extra_env.end());
    // -codex points tideport at the fake instead of a real codex, and the test's own arguments
    // follow.
    std::vector<std::string> argv{testing::TideportBin(), "-codex", testing::FixtureBin("fake_appserver")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tidelink::testing::Run(argv, env, 30s);
  }
  std::string Log() const { return dir_.Path() + "/received.log"; }
  std::string Received() {
    std::ifstream in(Log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_{"cli"};
};

TEST_F(TideportCli, UsageAndFlagErrors) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;  // expected at the start of standard error
  } cases[] = {
      {{}, 2,
       "usage: tideport [-codex PATH] <list|read THREAD_ID|demo-turn|serve [-addr HOST:PORT]|agent "
       "...|reset-token>\n"},
      {{"-codex", "/nonexistent"}, 2, "usage: tideport [-codex PATH] <"},
      {{"-h"}, 0, "Usage of tideport:\n  -codex string\n    \tpath to the codex binary (default \"codex\")\n"},
      {{"-bogus", "list"}, 2, "flag provided but not defined: -bogus\nUsage of tideport:"},
      {{"-codex"}, 2, "flag needs an argument: -codex\n"},
  };
  // Runs tideport without -codex or the fake, and compares only the first c.err.size() bytes of
  // stderr. -h exits 0 yet writes its help to stderr.
  for (const auto& c : cases) {
    std::vector<std::string> argv{testing::TideportBin()};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto r = tidelink::testing::Run(argv, {}, 10s);
    EXPECT_EQ(r.exit_code, c.status) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TideportCli, AnAppServerThatCannotStartEndsWithStatusOne) {
  // An existing file without execute bits, so the run reaches the permission error rather than the
  // not-found one.
  std::string not_exec = dir_.Write("codex-not-executable", "#!/bin/sh\n");
  ::chmod(not_exec.c_str(), 0644);
  struct Case {
    std::string codex, err;
  } cases[] = {
      {"/nonexistent/codex", "error: start codex app-server: fork/exec /nonexistent/codex: no such file or directory\n"},
      {not_exec, "error: start codex app-server: fork/exec " + not_exec + ": permission denied\n"},
      {"no-such-codex-here", "error: start codex app-server: exec: \"no-such-codex-here\": executable file not found in $PATH\n"},
  };
  for (const auto& c : cases) {
    // Usage errors end with 2, while a codex that cannot be started ends with 1. The bare name is
    // looked up in PATH.
    auto r = tidelink::testing::Run({testing::TideportBin(), "-codex", c.codex, "list"}, {}, 10s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(TideportCli, NamesAreCheckedAfterTheAppServerIsInitialized) {
  auto unknown = Tideport({"frob"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "main: unknown subcommand \"frob\"\n");
  // The initialized notification in the log shows the unknown name was rejected only after the
  // handshake with the fake.
  EXPECT_TRUE(testing::WaitForFileContains(Log(), "\"method\":\"initialized\"", 5s));

  auto read = Tideport({"read"});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_EQ(read.err, "read: need THREAD_ID\n");

  // An error answer to initialize ends tideport with 1, and stderr carries only that error.
  auto failed = Tideport({"list"}, R"({"on": "initialize", "error": {"code": -32600, "message": "Not initialized"}})");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "initialize: rpc initialize error -32600: Not initialized\n");
}

TEST_F(TideportCli, ListPrintsColumnsCountedInCharacters) {
  const std::string t42 = std::string(40, 'a') + "éé";   // 42 characters, 44 bytes
  const std::string t43 = "ü" + std::string(42, 'b');    // 43 characters
  // t3 has a null name, so its preview is shown. Its source object {"subAgent": {}} is shown by
  // its key, and its empty cwd leaves only the separator spaces at the end.
  auto r = Tideport({"list"}, std::string(kInit) + "\n" +
      R"({"on": "thread/list", "result": {"data": [)"
      R"({"id": "t1", "name": ")" + t42 + R"(", "preview": "x", "cwd": "/w1", "updatedAt": 1, "source": "vscode", "status": {"type": "idle"}},)"
      R"({"id": "t2", "name": ")" + t43 + R"(", "preview": "x", "cwd": "/w2", "updatedAt": 2, "source": "cli", "status": {"type": "idle"}},)"
      R"({"id": "t3", "name": null, "preview": "only a preview", "cwd": "", "updatedAt": 3, "source": {"subAgent": {}}, "status": {"type": "idle"}}]}})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Ids are padded to 38 characters and sources to 7, with two spaces between columns; subAgent,
  // at 8, is not cut. Titles take 42 characters: t42 fits though it is 44 bytes, and t43 is cut to
  // 41 characters plus "…".
  EXPECT_EQ(r.out,
            "3 sessions:\n"
            "  t1" + std::string(36, ' ') + "  vscode   " + t42 + "  /w1\n"
            "  t2" + std::string(36, ' ') + "  cli      ü" + std::string(40, 'b') + "…  /w2\n"
            "  t3" + std::string(36, ' ') + "  subAgent  only a preview" + std::string(28, ' ') + "  \n");
  EXPECT_NE(Received().find(R"("method":"thread/list","params":{"limit":12,"archived":false})"), std::string::npos);

  auto failed = Tideport({"list"}, std::string(kInit) + "\n" +
      R"({"on": "thread/list", "error": {"code": -32600, "message": "bad"}})");
  EXPECT_EQ(failed.exit_code, 1);
  // A thread/list error ends with 1 and is reported with its code and message.
  EXPECT_EQ(failed.err, "error: rpc thread/list error -32600: bad\n");
}

TEST_F(TideportCli, ReadCountsStringTypesDownToDepthEight) {
  // Depth 0 is the result; the object at depth 8 is counted, the one at depth 9 is not.
  std::string deep8 = R"({"type": "deep8"})", deep9 = R"({"type": "deep9"})";
  // Each sits under member "a"/"b" (depth 1) inside 7 or 8 arrays.
  for (int i = 0; i < 7; ++i) deep8 = "[" + deep8 + "]";
  // Member a is at depth 1, so deep8's object sits at 1 + 7 = 8, and deep9's, with one more array,
  // at 9.
  for (int i = 0; i < 8; ++i) deep9 = "[" + deep9 + "]";
  // The rule answers only a thread/read whose params carry threadId T1 and includeTurns true, so
  // the run succeeds only if tideport sends both.
  auto r = Tideport({"read", "T1"}, std::string(kInit) + "\n" +
      R"({"on": "thread/read", "match": {"threadId": "T1", "includeTurns": true}, "result": {"thread": {"turns": [{"items": [{"type": "userMessage"}, {"type": "agentMessage"}, {"type": "agentMessage"}, {"type": 5}]}]}, "a": )" +
      deep8 + R"(, "b": )" + deep9 + "}}");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Types are listed in name order with their counts. The item whose type is the number 5 and the
  // object at depth 9 are not counted.
  EXPECT_EQ(r.out,
            "thread T1 — item types:\n"
            "  agentMessage             2\n"
            "  deep8                    1\n"
            "  userMessage              1\n");
}

TEST_F(TideportCli, DemoTurnStreamsDeltasAndDeclinesApprovals) {
  // After answering turn/start, the fake asks for approval as id 0 and waits for tideport's reply.
  // It then sends two deltas and turn/completed twice.
  const std::string script = std::string(kInit) + "\n" +
      R"({"on": "thread/start", "result": {"thread": {"id": "th1"}}})" "\n"
      R"({"on": "turn/start", "result": {"turn": {"id": "u1"}}, "then": [)"
      R"({"send": {"id": 0, "method": "item/commandExecution/requestApproval", "params": {"threadId": "th1"}}},)"
      R"({"recv_reply_id": "0"},)"
      R"({"send": {"method": "item/agentMessage/delta", "params": {"delta": "po", "threadId": "th1"}}},)"
      R"({"send": {"method": "other/agentMessage/delta", "params": {"delta": "ng"}}},)"
      R"({"send": {"method": "turn/completed", "params": {"threadId": "th1", "turn": {"id": "u1"}}}},)"
      R"({"send": {"method": "turn/completed", "params": {"threadId": "th1", "turn": {"id": "u1"}}}}]})";
  auto r = Tideport({"demo-turn"}, script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The reply "pong" joins both deltas, including the one under another method prefix without a
  // threadId. The doubled turn/completed is printed once.
  EXPECT_EQ(r.out, "ephemeral thread: th1\nreply: pong\n[turn/completed]\n");
  EXPECT_NE(r.err.find("[approval requested: item/commandExecution/requestApproval -> auto-DECLINE in CLI]\n"),
            std::string::npos) << r.err;
  std::string sent = Received();
  EXPECT_NE(sent.find(R"({"jsonrpc":"2.0","id":0,"result":{"decision":"decline"}})"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("params":{"cwd":")"), std::string::npos) << sent;
  // thread/start goes out read-only, untrusted and ephemeral, with a cwd whose value is not
  // checked.
  EXPECT_NE(sent.find(R"(","sandbox":"read-only","approvalPolicy":"untrusted","ephemeral":true})"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("params":{"threadId":"th1","input":[{"type":"text","text":"Reply with exactly the word: pong. Do not use any tools."}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly","networkAccess":false}})"),
            std::string::npos) << sent;

  auto img = Tideport({"demo-turn"}, script, {{"IMG_DATA_URL", "data:image/png;base64,AAAA"}});
  ASSERT_EQ(img.exit_code, 0) << img.err;
  // 26 bytes is the length of "data:image/png;base64,AAAA": 5 + 9 + 8 + 4.
  EXPECT_NE(img.err.find("[demo-turn: including image, 26 bytes]\n"), std::string::npos) << img.err;
  // With an image the prompt changes, and the data URL follows the text as a second input item.
  EXPECT_NE(Received().find(R"("input":[{"type":"text","text":"In one word, what is the dominant color of this image?"},{"type":"image","url":"data:image/png;base64,AAAA"}])"),
            std::string::npos);
}

}  // namespace
}  // namespace tidelink
