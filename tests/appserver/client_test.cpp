// The app-server client against the scripted fake app-server.
#include "appserver/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "support/paths.h"
#include "support/subprocess.h"

namespace tidelink::appserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::Result;

// Shorthand for the root context given to calls the test does not mean to cancel; only the cancel
// test builds its own with WithCancel.
auto Bg() { return util::Context::Background(); }

// One fake app-server with a script, and an io_context with two threads driving the client.
class ClientTest : public ::testing::Test {
 protected:
  // Teardown order matters. The client is closed through the executor while the threads still run
  // it, and then dropped. Releasing the work guard lets run() return once the child's readers end,
  // and only after that can the threads be joined without blocking.
  ~ClientTest() override {
    if (cx_) Get(Spawn(cx_->Close()));
    cx_.reset();
    // Once the child is gone its readers end and the context runs out of work.
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Points the fake app-server at a script file and at a log of the lines it received, using
  // environment variables set before the child is started. The client is then created; passing
  // install_stderr false leaves OnStderr unset.
  void Start(const std::string& script, bool install_stderr = true) {
    ::setenv("FAKE_APPSERVER_SCRIPT", dir_.Write("script.jsonl", script).c_str(), 1);
    log_ = dir_.Path() + "/received.log";
    ::setenv("FAKE_APPSERVER_LOG", log_.c_str(), 1);
    auto c = Client::New(ioc_.get_executor(), testing::FixtureBin("fake_appserver"), {});
    // ASSERT in a void helper only returns from the helper. On failure cx_ stays null, and the
    // destructor skips Close.
    ASSERT_TRUE(c.ok()) << c.error().message;
    cx_ = c.value();
    if (install_stderr) {
      // The handler runs on an io_context thread while the test reads the lines from its own
      // thread, hence the mutex.
      cx_->OnStderr = [this](std::string_view line) {
        std::lock_guard lk(mu_);
        stderr_lines_.emplace_back(line);
      };
    }
  }

  // Starts a coroutine on the client's executor; Get waits for it, bounded.
  template <class T>
  std::shared_future<T> Spawn(asio::awaitable<T> aw) {
    // The promise is shared with the completion handler, which may run on either io_context thread
    // after Spawn returns. A shared_future lets both the destructor and a test wait on a result.
    auto p = std::make_shared<std::promise<T>>();
    std::shared_future<T> f = p->get_future().share();
    // co_spawn hands the handler an exception_ptr and a value. Whichever applies goes into the
    // promise, so Get either rethrows it or returns it.
    asio::co_spawn(ioc_, std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) p->set_exception(e); else p->set_value(std::move(v));
    });
    // Starting the threads here means a test that only spawns needs no separate Go call.
    Go();
    return f;
  }
  // Runs the client's executor; handlers must be installed before.
  void Go() {
    // Threads start only on the first call; later calls do nothing.
    if (threads_.empty())
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  template <class T>
  T Get(const std::shared_future<T>& f) {
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the client did not finish in time";
      std::abort();  // a hung client must not hang CI
    }
    // get() rethrows any exception the coroutine ended with.
    return f.get();
  }
  // Flattens a Result into one comparable string. A result of 1 becomes "ok 1", and an rpc error
  // becomes "err " followed by its message.
  std::string CallText(std::string method, std::optional<std::string> params = {}) {
    auto r = Get(Spawn(cx_->Call(Bg(), std::move(method), std::move(params))));
    return r.ok() ? "ok " + r.value() : "err " + r.error().message;
  }

  // Rereads the fake's log on every call. If the log file is absent, getline fails at once and the
  // vector is empty.
  std::vector<std::string> Received() {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> StderrLines() {
    std::lock_guard lk(mu_);
    return stderr_lines_;
  }

  testing::TempDir dir_{"client"};
  std::string log_;
  asio::io_context ioc_;
  // The guard keeps run() from returning while nothing is queued, for example before the first
  // Spawn. The optional lets the destructor release it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(ioc_)};
  std::vector<std::thread> threads_;
  std::shared_ptr<Client> cx_;
  // Guards stderr_lines_, which OnStderr writes and StderrLines reads.
  std::mutex mu_;
  std::vector<std::string> stderr_lines_;
};

TEST_F(ClientTest, CallsGetTheirOwnAnswersWhateverTheOrderAndNoiseBetween) {
  // The fake binds the ids of two requests to a and b. It then sends an empty line, a whitespace
  // line and a non-JSON line, and answers b before a. Each Call must still pick its own answer by
  // id.
  Start(R"({"recv": "first", "as": "a"}
{"recv": "second", "as": "b"}
{"send": ""}
{"send": "   \t"}
{"send": "not json at all"}
{"send": "{\"id\": ${b}, \"result\": {\"who\": \"second\"}}"}
{"send": "{\"id\": ${a}, \"result\": {\"who\": \"first\"}}"}
)");
  auto first = Spawn(cx_->Call(Bg(), "first"));
  // Waiting until the fake has logged "first" fixes the send order, so first gets id 1 and second
  // gets id 2.
  ASSERT_TRUE(testing::WaitForFileContains(log_, "\"first\"", 10s));
  auto second = Spawn(cx_->Call(Bg(), "second", std::string(R"({"x":1})")));
  EXPECT_EQ(Get(first).value(), R"({"who": "first"})");
  EXPECT_EQ(Get(second).value(), R"({"who": "second"})");

  auto sent = Received();
  ASSERT_EQ(sent.size(), 2u);
  // The first request carries id 1; no params means an empty object.
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","id":1,"method":"first","params":{}})");
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","id":2,"method":"second","params":{"x":1}})");
}

TEST_F(ClientTest, ErrorAnswersAndOddResponses) {
  // The stray request is answered three times. The first answer carries its id as a string, the
  // second carries an id no call is waiting for, and only the third carries the matching numeric
  // id.
  Start(R"({"on": "thread/list", "error": {"code": -32600, "message": "bad"}}
{"on": "noresult", "result": null}
{"recv": "stray", "as": "s"}
{"send": "{\"id\": \"${s}\", \"result\": 1}"}
{"send": "{\"id\": 99, \"result\": 1}"}
{"send": "{\"id\": ${s}, \"result\": \"finally\"}"}
)");
  // An error answer becomes "rpc <method> error <code>: <message>".
  EXPECT_EQ(CallText("thread/list"), "err rpc thread/list error -32600: bad");
  // A null result still counts as success and comes back as the raw text null.
  EXPECT_EQ(CallText("noresult"), "ok null");
  // A string id and an id nobody waits for are dropped; the call still gets its own answer.
  EXPECT_EQ(CallText("stray"), R"(ok "finally")");
}

TEST_F(ClientTest, ServerRequestsAreAnsweredWithTheirOwnId) {
  // Two server requests, one with a string id and one with a numeric id. Each recv_reply_id step
  // waits for the reply to that id before the script goes on.
  Start(R"({"send": "{\"id\": \"abc\", \"method\": \"item/commandExecution/requestApproval\", \"params\": {\"threadId\": \"t\"}}"}
{"recv_reply_id": "\"abc\"", "echo": true}
{"send": "{\"id\": 7, \"method\": \"other\", \"params\": {}}"}
{"recv_reply_id": "7", "echo": true}
{"stderr": "done"}
)");
  // No handler installed: the answer is the fixed error.
  Go();
  // If the wait fails, the collected stderr lines are printed to show where the fake stopped.
  ASSERT_TRUE(testing::WaitForFileContains(log_, "\"id\":7", 10s)) << ::testing::PrintToString(StderrLines());
  auto sent = Received();
  ASSERT_EQ(sent.size(), 2u);
  // The reply keeps the request id's JSON type: "abc" stays quoted, and 7 stays bare.
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32000,"message":"no server-request handler"}})");
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"no server-request handler"}})");
}

TEST_F(ClientTest, NotificationsFlowWhileAServerRequestWaits) {
  // The fake sends a server request with id 0 and one notification, then waits for the reply
  // before sending the second notification.
  Start(R"({"send": {"id": 0, "method": "item/fileChange/requestApproval", "params": {"threadId": "t"}}}
{"send": {"method": "note", "params": {"n": 1}, "emittedAtMs": 5}}
{"recv_reply_id": "0"}
{"send": {"method": "note", "params": {"n": 2}}}
)");
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::mutex m;
  std::vector<std::string> notes;
  std::promise<void> both;
  cx_->OnNotification = [&](std::string_view method, std::string_view params) {
    std::lock_guard lk(m);
    notes.push_back(std::string(method) + " " + std::string(params));
    // The first note frees the server-request handler. Since the reply is held until then, a
    // delivered first note shows that notifications keep flowing while a handler waits.
    if (notes.size() == 1) release->set_value();
    if (notes.size() == 2) both.set_value();
  };
  cx_->OnServerRequest = [released](std::string method,
                                    std::string params) -> asio::awaitable<Result<std::string>> {
    // Hold the answer until the first notification has been delivered.
    auto ex = co_await asio::this_coro::executor;
    // Polls the future on a 5 ms timer instead of blocking, so this coroutine does not hold an
    // executor thread while it waits.
    while (released.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return std::string(R"({"decision":"accept"})");
  };
  Go();
  auto f = both.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // notes is read only after both is set. The second note follows the reply, so the order is
  // fixed.
  EXPECT_EQ(notes[0], R"(note {"n":1})");
  EXPECT_EQ(notes[1], R"(note {"n":2})");
  auto sent = Received();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","id":0,"result":{"decision":"accept"}})");
}

TEST_F(ClientTest, ACancelledCallGivesUpAndItsLateAnswerIsDropped) {
  Start(R"({"on": "fast", "result": "${id}"}
{"recv": "slow", "as": "s"}
{"recv": "cancelled-now"}
{"send": "{\"id\": ${s}, \"result\": \"late\"}"}
)");
  auto ctx = util::Context::WithCancel(Bg());
  auto slow = Spawn(cx_->Call(ctx, "slow"));
  ASSERT_TRUE(testing::WaitForFileContains(log_, "\"slow\"", 10s));
  // The request has been logged but not answered, so cancelling leaves an answer for id 1
  // outstanding. That late answer must be dropped, not handed to a later call.
  ctx->Cancel();
  auto r = Get(slow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "context canceled");
  (void)Get(Spawn(cx_->Notify("cancelled-now")));
  // slow took id 1, so fast, which echoes its own id, gets 2.
  EXPECT_EQ(CallText("fast"), "ok 2");  // notifications take no id
}

TEST_F(ClientTest, InitializeThenInitializedOnlyAfterTheAnswer) {
  Start(R"({"on": "initialize", "result": {"userAgent": "fake"}}
)");
  auto r = Get(Spawn(cx_->Initialize(Bg(), true)));
  ASSERT_TRUE(r.ok()) << r.error().message;
  // initialized is a notification and gets no reply, so the test waits on the log instead of on a
  // result.
  ASSERT_TRUE(testing::WaitForFileContains(log_, "initialized", 10s));
  auto sent = Received();
  ASSERT_EQ(sent.size(), 2u);
  // Passing true to Initialize shows up as experimentalApi true in the capabilities.
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"tidelink-bridge","version":"0.1.0"},"capabilities":{"experimentalApi":true}}})");
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
}

TEST_F(ClientTest, FailedInitializeSendsNoInitialized) {
  Start(R"({"on": "initialize", "error": {"code": -32600, "message": "Already initialized"}}
{"on": "ping", "result": {}}
)");
  auto r = Get(Spawn(cx_->Initialize(Bg(), true)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "rpc initialize error -32600: Already initialized");
  EXPECT_EQ(CallText("ping"), "ok {}");
  // The search includes the closing quote, so the initialize request's "initialize" method does
  // not match.
  for (const auto& line : Received()) EXPECT_EQ(line.find("initialized\""), std::string::npos) << line;
}

TEST_F(ClientTest, ThreadListParamsAndLenientSummaries) {
  // The first entry has a null name, an extra field and a string source. The second has an object
  // source and extra status fields. The archived rule returns an entry with only an id.
  Start(R"({"on": "thread/list", "match": {"archived": false}, "result": {"data": [{"id": "t1", "name": null, "preview": "first prompt", "cwd": "/w", "updatedAt": 1700000000, "source": "vscode", "status": {"type": "idle"}, "extra": 1}, {"id": "t2", "name": "Named", "preview": "p", "cwd": "/w", "updatedAt": 5, "source": {"subAgent": {"depth": 1}}, "status": {"type": "active", "activeFlags": []}}], "nextCursor": null}}
{"on": "thread/list", "match": {"archived": true}, "result": {"data": [{"id": "t9"}]}}
)");
  auto list = Get(Spawn(cx_->ThreadList(Bg(), 12)));
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->data.size(), 2u);
  // With a null name, the title falls back to the preview.
  EXPECT_EQ(list->data[0].Title(), "first prompt");
  EXPECT_EQ(list->data[0].updated_at, 1700000000);
  EXPECT_EQ(list->data[1].Title(), "Named");
  // An object source comes out as its single key.
  EXPECT_EQ(list->data[1].source, "subAgent");
  EXPECT_EQ(list->data[1].status_type, "active");
  std::string json;
  list->data[0].AppendJson(json);
  // AppendJson leaves out the extra field and writes the null name as an empty string.
  EXPECT_EQ(json, R"({"id":"t1","name":"","preview":"first prompt","cwd":"/w","updatedAt":1700000000,"source":"vscode","status":{"type":"idle"}})");

  auto archived = Get(Spawn(cx_->ThreadListArchivedIDs(Bg(), 300)));
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ(archived.value(), std::vector<std::string>{"t9"});

  auto sent = Received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","id":1,"method":"thread/list","params":{"limit":12,"archived":false}})");
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","id":2,"method":"thread/list","params":{"limit":300,"archived":true}})");
  // Default params omit limit entirely.
  EXPECT_EQ(ThreadListParams{}.ToJson(), R"({"archived":false})");
}

TEST_F(ClientTest, WhenTheChildExitsWaitingAndLaterCallsFailAtOnce) {
  // The fake reads the request, writes to stderr and exits without answering. The waiting call,
  // and any call made afterwards, fail with kExitedError.
  Start(R"({"recv": "hang"}
{"stderr": "bye"}
{"exit": 0}
)");
  auto r = Get(Spawn(cx_->Call(Bg(), "hang")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kExitedError);
  EXPECT_EQ(CallText("later"), std::string("err ") + kExitedError);
  EXPECT_TRUE(cx_->Exited());
}

TEST_F(ClientTest, LongLinesGrowTheBufferUpToTheLimit) {
  // A 3 MiB notification (over the first 1 MiB buffer) arrives whole; then a line over 64 MiB
  // ends the reader, which releases the waiting call.
  std::string big(3 << 20, 'y');
  Start("{\"send\": {\"method\": \"big\", \"params\": {\"s\": \"" + big + "\"}}}\n" +
        R"({"recv": "wait"}
{"huge_line": 67108865}
{"sleep_ms": 5000}
)");
  std::promise<std::size_t> got;
  cx_->OnNotification = [&](std::string_view method, std::string_view params) {
    if (method == "big") got.set_value(params.size());
  };
  auto r = Get(Spawn(cx_->Call(Bg(), "wait")));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // The handler gets params {"s":"…"}: the 3 MiB string plus 8 characters of braces, key, colon
  // and quotes.
  EXPECT_EQ(f.get(), big.size() + 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kExitedError);
}

TEST_F(ClientTest, StderrLinesGoToTheHandlerInOrder) {
  Start(R"({"on": "ping", "result": 1}
{"stderr": "one"}
{"stderr": "two\r"}
{"huge_stderr": 4194305}
{"stderr": "after the long line"}
)");
  EXPECT_EQ(CallText("ping"), "ok 1");
  ASSERT_TRUE(testing::WaitForFileContains(log_, "ping", 5s));
  std::this_thread::sleep_for(200ms);  // give the stderr reader its chance to misbehave
  auto lines = StderrLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  // The over-long line stopped the stderr reader: nothing after it is delivered.
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(ClientTest, ABulkBlockOfNotificationsArrivesInOrder) {
  // The fake emits 5000 delta notifications back to back, with ${i} running from 0 to 4999.
  Start(R"({"burst": 5000, "template": "{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"${i}\"}}"}
)");
  std::vector<std::string> deltas;
  std::promise<void> done;
  cx_->OnNotification = [&](std::string_view, std::string_view params) {
    // deltas is pushed without a lock and read only after done is set. The test relies on
    // notifications being delivered one at a time and in arrival order.
    deltas.push_back(DecodeDelta(params).delta);
    if (deltas.size() == 5000) done.set_value();
  };
  Go();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(deltas[i], std::to_string(i));
}

TEST(ClientStart, AMissingProgramIsReported) {
  asio::io_context ioc;
  // Start failures name the program. Here one is an absolute path that does not exist, and one is
  // a bare name searched for on PATH.
  auto r = Client::New(ioc.get_executor(), "/nonexistent/codex", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "start codex app-server: fork/exec /nonexistent/codex: no such file or directory");
  auto on_path = Client::New(ioc.get_executor(), "no-such-codex-binary", {});
  ASSERT_FALSE(on_path.ok());
  EXPECT_EQ(on_path.error().message,
            "start codex app-server: exec: \"no-such-codex-binary\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tidelink::appserver
