// Tests of the test-support layer itself: the scriptable fake app-server and the process helpers
// every integration test builds on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/subprocess.h"

namespace tidelink::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // generous bound: only reached when something is broken

// Splits text at each '\n' and drops the newline. Text after the last newline is not returned, so
// a line still being written never shows up, and "a\n\nb" gives {"a", ""}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0, nl;
  while ((nl = text.find('\n', pos)) != std::string::npos) {
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Starts fake_appserver with a script (and optionally a control FIFO) inside a scratch folder.
class FakeAppServerTest : public ::testing::Test {
 protected:
  // Sets FAKE_APPSERVER_LOG always, FAKE_APPSERVER_SCRIPT only for a non-empty script, and
  // FAKE_APPSERVER_CONTROL when with_control is set. A failed ASSERT returns from Start early and
  // leaves fake_ as it was. The FIFO path is fixed, so a second Start with with_control in one
  // fixture fails at mkfifo.
  void Start(const std::string& script, bool with_control = false) {
    EnvOverrides env;
    env.set.emplace_back("FAKE_APPSERVER_LOG", log_);
    if (!script.empty())
      env.set.emplace_back("FAKE_APPSERVER_SCRIPT", dir_.Write("script.jsonl", script));
    if (with_control) {
      control_ = dir_.Path() + "/control";
      ASSERT_EQ(::mkfifo(control_.c_str(), 0600), 0) << std::strerror(errno);
      env.set.emplace_back("FAKE_APPSERVER_CONTROL", control_);
    }
    fake_ = std::make_unique<Child>(
        std::vector<std::string>{FixtureBin("fake_appserver"), "app-server"}, env);
  }

  // True once standard output holds at least n newlines. The count covers all output since start,
  // so callers pass the running total, not the lines expected since the last wait.
  bool WaitLines(std::size_t n) {
    return fake_->WaitForOutput(
        [n](const std::string& s) {
          return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= n;
        },
        kWait);
  }

  TempDir dir_{"fake-appserver"};
  // Must stay declared after dir_: members are constructed in declaration order, and this
  // initializer calls dir_.Path().
  std::string log_ = dir_.Path() + "/stdin.log";
  std::string control_;
  // Declared last so it is destroyed first: the Child is killed and reaped before dir_ removes the
  // folder holding its script, log and FIFO.
  std::unique_ptr<Child> fake_;
};

TEST_F(FakeAppServerTest, RulesAnswerRequestsWithSubstitutedIdsAndParams) {
  Start(R"(# answering rules
{"on": "initialize", "result": {"userAgent": "fake", "id": "${id}", "who": "${params.clientInfo}", "tag": "t-${id}", "none": "${params.absent}"}}
{"on": "thread/list", "result": {"data": []}}
{"rule": {"on": "thread/list", "match": {"archived": true}, "error": {"code": -32600, "message": "bad"}}}
{"on": "thread/read", "result": {"first": false}}
{"on": "thread/read", "times": 1, "result": {"first": true}}
)");
  struct Case {
    const char* request;
    const char* answer;
  };
  // Substitution keeps JSON types. A placeholder that is a whole string becomes the value itself:
  // 1, "abc", the clientInfo object, or null for an absent member. One inside a longer string is
  // spliced as text, giving "t-1".
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"x"}}})",
       R"({"id":1,"result":{"userAgent":"fake","id":1,"who":{"name":"x"},"tag":"t-1","none":null}})"},
      {R"({"id":"abc","method":"initialize","params":{}})",
       R"({"id":"abc","result":{"userAgent":"fake","id":"abc","who":null,"tag":"t-abc","none":null}})"},
      // The later, more specific rule wins; a params member that differs falls back to the first.
      {R"({"id":2,"method":"thread/list","params":{"limit":5,"archived":true}})",
       R"({"id":2,"error":{"code":-32600,"message":"bad"}})"},
      {R"({"id":3,"method":"thread/list","params":{"archived":false}})",
       R"({"id":3,"result":{"data":[]}})"},
      {R"({"id":4,"method":"thread/list"})", R"({"id":4,"result":{"data":[]}})"},
      // "times": 1 is used up by the first call, then the older rule answers.
      {R"({"id":5,"method":"thread/read","params":{}})", R"({"id":5,"result":{"first":true}})"},
      {R"({"id":6,"method":"thread/read","params":{}})", R"({"id":6,"result":{"first":false}})"},
  };
  // Each request goes out only after the previous answer arrived, so output line i is the answer
  // to case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].request);
    ASSERT_TRUE(fake_->WriteStdin(std::string(cases[i].request) + "\n"));
    ASSERT_TRUE(WaitLines(i + 1)) << fake_->Out();
    EXPECT_EQ(Lines(fake_->Out()).at(i), cases[i].answer);
  }

  // Requests without a rule, notifications and junk get no answer and break nothing.
  ASSERT_TRUE(fake_->WriteStdin(
      "{\"id\":90,\"method\":\"no/rule\",\"params\":{}}\n{\"method\":\"initialize\"}\n"
      "not "
      "json\n\n[1,2]\n{\"method\":5,\"id\":91}\n{\"id\":92}\n{\"id\":{\"deep\":[[[[[[[[]]]]]]]]}}\n"
      "{\"id\":7,\"method\":\"thread/list\",\"params\":{}}\n"));
  // The junk yields no output, so the eighth line must be the answer to id 7. The size check right
  // after shows nothing else was written before it.
  ASSERT_TRUE(WaitLines(std::size(cases) + 1)) << fake_->Out();
  std::vector<std::string> lines = Lines(fake_->Out());
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << fake_->Out();
  EXPECT_EQ(lines.back(), R"({"id":7,"result":{"data":[]}})");
}

TEST_F(FakeAppServerTest, ScriptReceivesRequestsAndAnswersWithTheStoredId) {
  // A recv without "as" stores the request id under its method name, which "${thread/start}"
  // reads. In the raw-text send the placeholder is spliced as JSON, so the string id keeps its
  // quotes.
  Start(R"(
{"recv": "initialize", "as": "init"}
{"send": {"id": "${init}", "result": {}}}
{"send": "{\"id\":${init},\"raw\":true}"}
{"recv": "initialized"}
{"recv": "thread/start"}
{"send": {"id": "${thread/start}", "result": {"thread": {"id": "t-${thread/start}"}}}}
{"send": {"method": "thread/started", "params": {"thread": {"id": "t-1"}}, "emittedAtMs": 1}}
)");
  ASSERT_TRUE(fake_->WriteStdin("{\"id\":\"s-1\",\"method\":\"initialize\",\"params\":{}}\n"));
  ASSERT_TRUE(WaitLines(2));
  // Both arrive before the script waits for them: earlier, unconsumed messages count.
  ASSERT_TRUE(fake_->WriteStdin(
      "{\"method\":\"initialized\",\"params\":{}}\n{\"id\":1,\"method\":\"thread/start\"}\n"));
  ASSERT_TRUE(WaitLines(4)) << fake_->Out();
  EXPECT_EQ(Lines(fake_->Out()),
            (std::vector<std::string>{
                R"({"id":"s-1","result":{}})",
                R"({"id":"s-1","raw":true})",
                R"({"id":1,"result":{"thread":{"id":"t-1"}}})",
                R"({"method":"thread/started","params":{"thread":{"id":"t-1"}},"emittedAtMs":1})",
            }));
}

TEST_F(FakeAppServerTest, RecvReplyWaitsForTheAnswerToItsServerRequest) {
  Start(R"(
{"send": {"id": 0, "method": "item/commandExecution/requestApproval", "params": {"threadId": "t"}}}
{"recv_reply_id": "0", "echo": true}
{"stderr": "got reply"}
)");
  // The server request is the script's first step, so one line means the fake now waits for the
  // reply to id 0.
  ASSERT_TRUE(WaitLines(1));
  // An answer to another id, and a request with id 0, are not the awaited reply.
  ASSERT_TRUE(
      fake_->WriteStdin("{\"id\":1,\"result\":{\"decision\":\"decline\"}}\n{\"id\":0,\"method\":"
                        "\"x\",\"params\":{}}\n"
                        "{\"id\":0,\"result\":{\"decision\":\"accept\"}}\n"));
  // With "echo": true the fake writes the reply it accepted to stderr. Stderr holding only the
  // id-0 result before the marker shows both decoys were passed over.
  ASSERT_TRUE(fake_->WaitForOutput("got reply", kWait, Child::Stream::kErr)) << fake_->Err();
  EXPECT_EQ(fake_->Err(), "{\"id\":0,\"result\":{\"decision\":\"accept\"}}\ngot reply\n");
}

TEST_F(FakeAppServerTest, DelayedAnswerDoesNotHoldUpLaterOnesAndThenStepsFollowTheAnswer) {
  Start(R"(
{"on": "slow", "delay_ms": 300, "result": "slow", "then": [{"send": {"method": "after-slow", "params": {"of": "${id}"}}}]}
{"on": "fast", "result": "fast"}
)");
  ASSERT_TRUE(
      fake_->WriteStdin("{\"id\":1,\"method\":\"slow\",\"params\":{}}\n{\"id\":2,\"method\":"
                        "\"fast\",\"params\":{}}\n"));
  // The fast answer comes first, then the slow one after its 300 ms delay, then its "then" step,
  // where ${id} is the slow request's id 1.
  ASSERT_TRUE(WaitLines(3)) << fake_->Out();
  EXPECT_EQ(Lines(fake_->Out()), (std::vector<std::string>{
                                     R"({"id":2,"result":"fast"})",
                                     R"({"id":1,"result":"slow"})",
                                     R"({"method":"after-slow","params":{"of":1}})",
                                 }));
}

TEST_F(FakeAppServerTest, BurstAndHugeLinesArriveWhole) {
  constexpr int kBurst = 5000;
  constexpr std::size_t kHuge = 3u << 20;
  Start(R"(
{"burst": 5000, "template": "{\"method\":\"n\",\"params\":{\"i\":${i}}}"}
{"burst": 2, "template": {"method": "v", "params": {"i": "${i}", "s": "i=${i}"}}}
{"huge_line": 3145728}
{"huge_stderr": 70000}
{"send": "tail"}
)");
  // "tail" is the last step, so once it is seen every earlier stdout line is complete.
  ASSERT_TRUE(fake_->WaitForOutput("tail\n", kWait)) << fake_->Out().size();
  std::vector<std::string> lines = Lines(fake_->Out());
  ASSERT_EQ(lines.size(), kBurst + 4u);
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(lines[i], "{\"method\":\"n\",\"params\":{\"i\":" + std::to_string(i) + "}}");
  }
  EXPECT_EQ(lines[kBurst], R"({"method":"v","params":{"i":0,"s":"i=0"}})");
  EXPECT_EQ(lines[kBurst + 1], R"({"method":"v","params":{"i":1,"s":"i=1"}})");
  EXPECT_EQ(lines[kBurst + 2], std::string(kHuge, 'x'));
  // Stderr is a separate stream, so "tail" on stdout does not mean stderr is fully captured.
  // 70,001 bytes is the 70,000 'x' plus the newline.
  ASSERT_TRUE(fake_->WaitForOutput([](const std::string& s) { return s.size() >= 70001; }, kWait,
                                   Child::Stream::kErr));
  EXPECT_EQ(fake_->Err(), std::string(70000, 'x') + "\n");
}

TEST_F(FakeAppServerTest, ControlFifoRunsStepsWhileTheScriptWaits) {
  Start(R"({"recv": "never/sent", "timeout_ms": 60000})", /*with_control=*/true);
  // The fake opens its end at start-up; until then opening for writing fails with ENXIO.
  int fd = -1;
  // O_NONBLOCK makes open fail at once rather than block. The loop gives up after 1000 tries 10 ms
  // apart.
  for (int i = 0; i < 1000 && fd < 0; ++i) {
    fd = ::open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Steps run in order, so the rule is in force once the "from-control" line is out.
  const std::string steps =
      "{\"on\": \"ping\", \"result\": \"pong-${id}\"}\n"
      "this is not a step\n"
      "{\"send\": {\"method\": \"from-control\"}}\n";
  ASSERT_EQ(::write(fd, steps.data(), steps.size()), static_cast<ssize_t>(steps.size()));
  ::close(fd);  // the fake keeps its own end open: closing ours ends nothing
  // The one line is the from-control send. The malformed middle step is only reported on stderr,
  // and later steps still run.
  ASSERT_TRUE(WaitLines(1));
  EXPECT_TRUE(fake_->WaitForOutput("bad control step", kWait, Child::Stream::kErr));
  // Sent only after from-control appeared, so the rule from the first step answers it with pong-9.
  ASSERT_TRUE(fake_->WriteStdin("{\"id\":9,\"method\":\"ping\"}\n"));
  ASSERT_TRUE(WaitLines(2));
  EXPECT_EQ(Lines(fake_->Out()), (std::vector<std::string>{R"({"method":"from-control"})",
                                                           R"({"id":9,"result":"pong-9"})"}));
}

TEST_F(FakeAppServerTest, LogsEveryInputLineExactlyAsReceived) {
  Start("");
  // Holds a CRLF ending, an empty line and whitespace junk, all of which must reach the log byte
  // for byte.
  const std::string input = "{\"id\":1,\"method\":\"a\"}\r\n\n  junk \t\n{\"method\":\"b\"}\n";
  ASSERT_TRUE(fake_->WriteStdin(input));
  // The last line being in the log means all input was read before stdin is closed.
  ASSERT_TRUE(WaitForFileContains(log_, "{\"method\":\"b\"}\n", kWait));
  fake_->CloseStdin();
  // Reading the log only after the fake has exited with 0 means the file is complete.
  ASSERT_EQ(fake_->Wait(kWait), 0);
  std::ifstream f(log_);
  std::string logged((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged, input);
}

TEST_F(FakeAppServerTest, CloseStdoutEndsOutputButInputIsStillRead) {
  Start(R"({"close_stdout": true})");
  // Stdout reaches end of file while the fake keeps running. Since no answer can come back, the
  // write below is checked through the log.
  ASSERT_TRUE(fake_->WaitForEnd(Child::Stream::kOut, kWait));
  ASSERT_TRUE(fake_->WriteStdin("{\"method\":\"still-read\"}\n"));
  ASSERT_TRUE(WaitForFileContains(log_, "still-read", kWait));
  fake_->CloseStdin();
  EXPECT_EQ(fake_->Wait(kWait), 0);
}

// How the fake ends: by script, on end of input, on a timed-out wait, on a bad script, by signal.
TEST_F(FakeAppServerTest, ExitStatuses) {
  // A signal of 0 means none is sent. status is what Wait must return, and err is the whole of
  // standard error.
  struct Case {
    const char* name;
    const char* script;
    bool close_stdin;
    int signal;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"exit step", "{\"stderr\": \"bye\"}\n{\"exit\": 7}\n{\"send\": \"never\"}\n", false, 0, 7,
       "bye\n"},
      {"end of input", "", true, 0, 0, ""},
      {"recv timeout", "{\"recv\": \"thread/list\", \"timeout_ms\": 50}\n", false, 0, 3,
       "fake_appserver: timeout waiting for request thread/list\n"},
      {"recv_reply timeout", "{\"recv_reply_id\": \"\\\"r\\\"\", \"timeout_ms\": 50}\n", false, 0,
       3, "fake_appserver: timeout waiting for reply with id \"r\"\n"},
      {"bad script", "{\"sned\": 1}\n", false, 0, 2,
       "fake_appserver: script line 1: unknown step\n"},
      {"signal", "", false, SIGTERM, 128 + SIGTERM, ""},
  };
  // All cases share one fixture. Each iteration resets fake_ so the child is gone before the next
  // Start, and removes script.jsonl so no earlier script stays behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.script);
    if (c.close_stdin) fake_->CloseStdin();
    if (c.signal != 0) {
      ASSERT_TRUE(fake_->Signal(c.signal));
    }
    EXPECT_EQ(fake_->Wait(kWait), c.status);
    EXPECT_EQ(fake_->Err(), c.err);
    // No case writes to stdout, including the exit-step case, whose later "never" send must not
    // run.
    EXPECT_EQ(fake_->Out(), "");
    fake_.reset();
    std::filesystem::remove(dir_.Path() + "/script.jsonl");
  }
}

// ---- process helpers ----------------------------------------------------------------------

TEST(RunTest, CapturesOutputStatusAndEnvironmentChanges) {
  ::setenv("TIDELINK_FIXTURE_DROP", "present", 1);
  // The second EnvOverrides member lists names removed for the child. TIDELINK_FIXTURE_DROP, set
  // just above, is therefore absent there and the shell prints "unset".
  RunResult r = tidelink::testing::Run(
      {"/bin/sh", "-c",
       "printf '%s|%s' \"$TIDELINK_FIXTURE_A\" \"${TIDELINK_FIXTURE_DROP-unset}\"; "
       "printf err >&2; exit 4"},
      {{{"TIDELINK_FIXTURE_A", "1"}}, {"TIDELINK_FIXTURE_DROP"}}, kWait);
  ::unsetenv("TIDELINK_FIXTURE_DROP");
  EXPECT_EQ(r.out, "1|unset");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunTest, FeedsLargeInputWhileReadingOutput) {
  // Larger than any pipe buffer in both directions: a sequential write-then-read would deadlock.
  std::string data(4u << 20, '\0');
  // A repeating a-to-z pattern makes a reordered or lost chunk fail the comparison, which uniform
  // bytes would not.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  RunResult r = tidelink::testing::Run({"cat"}, {}, kWait, data);
  EXPECT_EQ(r.exit_code, 0);
  // Compared inside EXPECT_TRUE so a mismatch prints only the size instead of 4 MiB of text.
  EXPECT_TRUE(r.out == data) << r.out.size();
}

TEST(RunTest, KillsAProgramThatOutlivesItsTimeout) {
  RunResult r = tidelink::testing::Run({"sleep", "30"}, {}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(RunTest, MissingProgramThrows) {
  EXPECT_THROW(tidelink::testing::Run({"/nonexistent/program"}, {}, kWait), std::system_error);
  // Child's constructor throws as well, so a missing program fails at construction and not at a
  // later Wait.
  EXPECT_THROW(Child({"/nonexistent/program"}), std::system_error);
}

TEST(ChildTest, DestructorKillsAndReapsARunningProgram) {
  pid_t pid;
  {
    Child c({"sleep", "30"});
    pid = c.Pid();
    EXPECT_FALSE(c.Wait(10ms).has_value());
  }
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(TempDirTest, LivesUnderTheBuildTreeAndIsRemoved) {
  std::string path;
  {
    TempDir dir("my test/1");
    path = dir.Path();
    // "my test/1" becomes my_test_1 with the space and slash replaced. rfind at position 0 is a
    // prefix check.
    EXPECT_EQ(path.rfind(BuildDir() + "/tmp-tests/my_test_1-", 0), 0u) << path;
    std::string file = dir.Write("a/b.txt", "content");
    EXPECT_EQ(file, path + "/a/b.txt");
    // WaitForFileContains returns the whole file once the text appears, and an empty optional on
    // timeout.
    EXPECT_EQ(WaitForFileContains(file, "tent", 1s), "content");
    EXPECT_FALSE(WaitForFileContains(file, "absent", 20ms).has_value());
    EXPECT_THROW(dir.Write("../escape", "x"), std::invalid_argument);
    EXPECT_THROW(dir.Write("a/../../escape", "x"), std::invalid_argument);
    EXPECT_THROW(dir.Write("/etc/escape", "x"), std::invalid_argument);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tidelink::testing
