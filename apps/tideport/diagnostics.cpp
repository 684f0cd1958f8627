/*
 * Runs the diagnostic subcommands against a freshly started app-server client on a single-threaded
 * io_context. RunDiagnostic creates the client, forwards its standard error and installs a handler
 * that declines every server request. It then spawns Diagnose, which initializes the client,
 * dispatches to list, read or demo-turn and closes the client afterwards. Each command prints
 * through PrintOut, and a failed call ends the process through Must or Fatal instead of returning
 * an error. The completion handler stores Diagnose's status and stops the io_context so run()
 * returns and RunDiagnostic can return that status.
 */
#include "diagnostics.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "appserver/client.h"
#include "exit.h"
#include "util/quote.h"
#include "util/strings.h"

namespace tidelink::cli {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Column width for thread titles. A longer title is cut to one rune fewer plus an ellipsis, so a
// 50-rune title becomes 41 runes and "…", 42 in all.
constexpr std::size_t kTitleWidth = 42;

void WriteErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

awaitable<void> CmdList(std::shared_ptr<appserver::Client> cx) {
  auto list = co_await cx->ThreadList(util::Context::Background(), 12);
  // Must ends the process, so the loop below only ever sees a successful list.
  if (!list) Must(list.error().message);
  std::string out = fmt::format("{} sessions:\n", list->data.size());
  for (const auto& t : list->data) {
    std::string title = t.Title();
    if (util::RuneCount(title) > kTitleWidth)
      title = std::string(util::FirstRunes(title, kTitleWidth - 1)) + "…";
    // Columns are the id padded to 38, the source to 7 and the title to kTitleWidth, two spaces
    // apart, then the cwd unpadded.
    out += "  " + util::PadRight(t.id, 38) + "  " + util::PadRight(t.source, 7) + "  " +
           util::PadRight(title, kTitleWidth) + "  " + t.cwd + "\n";
  }
  PrintOut(out);
}

// Counts the string "type" members of every object down to depth 8 (the value itself is depth 0).
void WalkTypes(const json::value& v, std::map<std::string, int>& counts, int depth) {
  // An object at depth 8 is still counted, but its members at depth 9 are not walked; null holds
  // nothing to count.
  if (depth > 8 || v.is_null()) return;
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (auto it = o.find("type"); it != o.end() && it->value().is_string())
      ++counts[std::string(it->value().as_string())];
    // Members are walked whatever their key, so a "type" inside any nested object is counted in
    // the same map as the top-level ones.
    for (const auto& m : o) WalkTypes(m.value(), counts, depth + 1);
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) WalkTypes(e, counts, depth + 1);
  }
}

awaitable<void> CmdRead(std::shared_ptr<appserver::Client> cx, const std::vector<std::string>& args) {
  if (args.empty()) Fatal("read", "need THREAD_ID");
  const std::string& id = args[0];
  // The id goes through json::serialize so that quotes or backslashes in it are escaped rather
  // than breaking the hand-built params object.
  std::string params = "{\"threadId\":" + json::serialize(json::string(id)) + ",\"includeTurns\":true}";
  auto r = co_await cx->Call(util::Context::Background(), "thread/read", params);
  if (!r) Must(r.error().message);
  boost::system::error_code ec;
  // An empty reply is parsed as JSON null, which WalkTypes skips, so the command then prints only
  // the heading line.
  json::value doc = json::parse(r->empty() ? std::string_view("null") : std::string_view(*r), ec);
  if (ec) Must(ec.message());
  std::map<std::string, int> counts;
  WalkTypes(doc, counts, 0);
  std::string out = fmt::format("thread {} — item types:\n", id);
  // std::map keeps the names sorted, so the listing is alphabetical; each count sums that type
  // over every depth walked.
  for (const auto& [name, n] : counts) out += "  " + util::PadRight(name, 24) + " " + std::to_string(n) + "\n";
  PrintOut(out);
}

awaitable<void> CmdDemoTurn(std::shared_ptr<appserver::Client> cx) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // A channel with room for one message serves as a one-shot signal: the handler's try_send fills
  // it without waiting, and the race below receives it.
  auto completed = std::make_shared<Signal>(ex, 1);
  // Only the first turn/completed notification fills the channel; the exchange makes any later one
  // a no-op.
  auto seen = std::make_shared<std::atomic<bool>>(false);
  // The handler is installed before the thread and the turn start, so the deltas and the
  // completion that follow turn/start reach it.
  cx->OnNotification = [completed, seen](std::string_view method, std::string_view params) {
    // Any method ending in agentMessage/delta has its text written straight to standard output as
    // it arrives.
    if (method.ends_with("agentMessage/delta")) {
      auto d = appserver::DecodeDelta(params);
      PrintOut(d.delta);
    } else if (method == "turn/completed" && !seen->exchange(true)) {
      completed->try_send(boost::system::error_code{});
    }
  };

  appserver::ThreadStartParams tp;
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  tp.cwd = (tmp && *tmp) ? tmp : "/tmp";
  tp.sandbox = "read-only";
  tp.approval_policy = "untrusted";
  tp.ephemeral = true;
  auto thread = co_await cx->ThreadStart(util::Context::Background(), tp);
  if (!thread) Must(thread.error().message);
  PrintOut("ephemeral thread: " + thread.value() + "\nreply: ");

  appserver::TurnStartParams turn;
  turn.thread_id = thread.value();
  const char* img = std::getenv("IMG_DATA_URL");
  // With a non-empty IMG_DATA_URL, the turn carries a question followed by the image item. The
  // byte count goes to standard error, so standard output holds only the reply.
  if (img && *img) {
    turn.input.push_back({appserver::InputItem::Kind::kText,
                          "In one word, what is the dominant color of this image?"});
    turn.input.push_back({appserver::InputItem::Kind::kImage, img});
    WriteErr(fmt::format("[demo-turn: including image, {} bytes]\n", std::string_view(img).size()));
  } else {
    turn.input.push_back({appserver::InputItem::Kind::kText,
                          "Reply with exactly the word: pong. Do not use any tools."});
  }
  turn.approval_policy = "never";
  turn.sandbox_policy = R"({"type":"readOnly","networkAccess":false})";
  auto started = co_await cx->Call(util::Context::Background(), "turn/start", turn.ToJson());
  if (!started) Must(started.error().message);

  asio::steady_timer timer(ex, std::chrono::seconds(90));
  // The || operator waits for whichever finishes first, the completion signal or the 90-second
  // timer, and cancels the other. as_tuple keeps a cancelled wait from throwing. Index 0 means the
  // signal came first.
  auto which = co_await (completed->async_receive(asio::as_tuple(use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(use_awaitable)));
  PrintOut(which.index() == 0 ? "\n[turn/completed]\n" : "\n[timeout]\n");
}

awaitable<int> Diagnose(std::shared_ptr<appserver::Client> cx, std::string name,
                        std::vector<std::string> args) {
  // Every subcommand needs an initialized client; a failed initialize ends the process with status
  // 1 before any dispatch.
  auto init = co_await cx->Initialize(util::Context::Background(), true);
  if (!init) Fatal("initialize", init.error().message);
  if (name == "list") {
    co_await CmdList(cx);
  } else if (name == "read") {
    co_await CmdRead(cx, args);
  } else if (name == "demo-turn") {
    co_await CmdDemoTurn(cx);
  } else {
    Fatal("main", "unknown subcommand " + util::GoQuote(name));
  }
  (void)co_await cx->Close();
  // Every failure path above ends the process, so reaching here always yields status 0.
  co_return 0;
}

}  // namespace

int RunDiagnostic(const std::string& codex, const std::string& name,
                  const std::vector<std::string>& args) {
  asio::io_context ioc;
  auto started = appserver::Client::New(ioc.get_executor(), codex, {});
  if (!started) Must(started.error().message);
  auto cx = started.value();
  cx->OnStderr = ForwardCodexStderr;
  // Any server request, such as an approval, is logged to standard error with its method and
  // answered with a decline.
  cx->OnServerRequest = [](std::string method, std::string) -> awaitable<util::Result<std::string>> {
    WriteErr(fmt::format("[approval requested: {} -> auto-DECLINE in CLI]\n", method));
    co_return std::string(R"({"decision":"decline"})");
  };
  int status = 0;
  // An exception escaping Diagnose ends the process through Must. Otherwise the status is stored
  // and the io_context stopped, so ioc.run() below returns.
  asio::co_spawn(ioc, Diagnose(cx, name, args), [&](std::exception_ptr e, int s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Must(ex.what());
      }
    }
    status = s;
    ioc.stop();
  });
  ioc.run();
  return status;
}

}  // namespace tidelink::cli
