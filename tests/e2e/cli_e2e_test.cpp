// tideport's diagnostic commands against the real Codex app-server (offline, mock model provider).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "appserver/client.h"
#include "support/codex_e2e.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace tidelink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CodexE2E;

// The Codex environment is started once for the suite and shared by every test; a start failure is
// kept and reported by each test.
class CliE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // release() hands the unique_ptr's object to the static pointer, which TearDownTestSuite
    // deletes.
    env_ = CodexE2E::Start(&why).release();
    if (env_ == nullptr) start_error_ = why;
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // Fails each test at once with the start error when no environment exists, instead of
  // dereferencing a null env_.
  void SetUp() override { ASSERT_NE(env_, nullptr) << start_error_; }

  testing::RunResult Tideport(const std::vector<std::string>& args) {
    // Every run targets the environment's codex through -codex and runs with its variables and a
    // 120s limit; the given arguments follow.
    std::vector<std::string> argv{testing::TideportBin(), "-codex", env_->Codex()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, env_->Env(), 120s);
  }

  // Creates a stored thread with one finished turn through our own client, as a phone would.
  std::string CreateThreadWithTurn(const std::string& prompt) {
    env_->ApplyToProcess();
    asio::io_context ioc;
    auto started = appserver::Client::New(ioc.get_executor(), env_->Codex(), {});
    EXPECT_TRUE(started.ok());
    if (!started) return "";
    auto cx = started.value();
    // Capacity 1 lets the notification handler's try_send store the completion without waiting; a
    // further send while it is full is dropped.
    Signal done(ioc, 1);
    cx->OnStderr = [](std::string_view) {};
    cx->OnNotification = [&](std::string_view method, std::string_view) {
      // Any turn/completed notification ends the wait in Drive.
      if (method == "turn/completed") done.try_send(boost::system::error_code{});
    };
    std::string thread_id, failure;
    asio::co_spawn(ioc, Drive(cx, &done, env_->WorkDir(), prompt, &thread_id, &failure),
                   asio::detached);
    // Bounds the whole exchange to 90s; Drive's own 60s timer reports a turn that never completes.
    ioc.run_for(90s);
    EXPECT_EQ(failure, "");
    return thread_id;
  }

  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Starts a thread in work_dir, runs one turn of prompt and waits for it to complete.
  static asio::awaitable<void> Drive(std::shared_ptr<appserver::Client> cx, Signal* done,
                                     std::string work_dir, std::string prompt,
                                     std::string* thread_id, std::string* failure) {
    using namespace asio::experimental::awaitable_operators;
    // The steps run strictly in order: initialize, start a thread, start a turn, then wait; the
    // first failure is stored and ends the coroutine.
    auto ctx = util::Context::Background();
    if (auto r = co_await cx->Initialize(ctx, true); !r) {
      *failure = r.error().message;
      co_return;
    }
    appserver::ThreadStartParams tp;
    tp.cwd = work_dir;
    tp.sandbox = "read-only";
    tp.approval_policy = "never";
    auto id = co_await cx->ThreadStart(ctx, tp);
    if (!id) {
      *failure = id.error().message;
      co_return;
    }
    appserver::TurnStartParams turn;
    turn.thread_id = id.value();
    turn.input.push_back({appserver::InputItem::Kind::kText, prompt});
    if (auto r = co_await cx->Call(ctx, "turn/start", turn.ToJson()); !r) {
      *failure = r.error().message;
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
    // Races the completion signal against the timer; index 0 means the signal came first. The
    // thread id is recorded either way, so the caller gets both the id and any failure.
    auto which = co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() != 0) *failure = "turn did not complete";
    *thread_id = id.value();
    (void)co_await cx->Close();
  }

  static CodexE2E* env_;
  static std::string start_error_;
};

CodexE2E* CliE2E::env_ = nullptr;
std::string CliE2E::start_error_;

TEST_F(CliE2E, DemoTurnStreamsTheReplyAndEnds) {
  auto r = Tideport({"demo-turn"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("ephemeral thread: "), std::string::npos) << r.out;
  // Without a marker the mock model answers "mock reply: <prompt>", streamed in deltas.
  EXPECT_NE(r.out.find("reply: mock reply: Reply with exactly the word: pong."), std::string::npos)
      << r.out;
  // The output ends with the completion marker, so nothing follows the turn's end.
  EXPECT_TRUE(r.out.ends_with("\n[turn/completed]\n")) << r.out;
}

TEST_F(CliE2E, ListShowsAThreadCreatedEarlierAndReadCountsItsItems) {
  // The turn leaves a stored thread that the list and read commands must find afterwards.
  std::string id = CreateThreadWithTurn("e2e:pong");
  ASSERT_FALSE(id.empty());

  auto list = Tideport({"list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find(" sessions:\n"), std::string::npos) << list.out;
  // Each thread line starts with two spaces and the thread id.
  auto line_at = list.out.find("  " + id);
  ASSERT_NE(line_at, std::string::npos) << list.out;
  // Cuts that line out, up to its newline, for the field checks below.
  std::string line = list.out.substr(line_at, list.out.find('\n', line_at) - line_at);
  EXPECT_NE(line.find("e2e:pong"), std::string::npos) << line;  // the title is the first prompt
  EXPECT_NE(line.find(env_->WorkDir()), std::string::npos) << line;

  auto read = Tideport({"read", id});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  // rfind from position 0 checks that the output begins with this header.
  EXPECT_EQ(read.out.rfind("thread " + id + " — item types:\n", 0), 0u) << read.out;
  EXPECT_NE(read.out.find("  agentMessage "), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("  userMessage "), std::string::npos) << read.out;
}

TEST_F(CliE2E, ReadOfAnUnknownThreadReportsTheAppServerError) {
  // The app-server's error, with its code, reaches stderr and tideport exits with 1.
  auto r = Tideport({"read", "00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: rpc thread/read error -32600: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tidelink
