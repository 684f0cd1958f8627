/*
 * Runs the serve subcommand. RunServe settles the pairing token, creates the app-server client and
 * the bridge server on one io_context, adds extra device tokens and, optionally, end-to-end
 * encryption. It then spawns Start and runs the context on a thread pool. Start initializes the
 * client, spawns the signal watcher and then listens and serves. The watcher closes the client and
 * exits with status 0, and failures end the process through Must or Fatal.
 */
#include "serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "appserver/client.h"
#include "bridge/server.h"
#include "devstore/store.h"
#include "devstore/watch.h"
#include "util/log.h"
#include "exit.h"
#include "util/flags.h"
#include "util/strings.h"
#include "util/token.h"

namespace tidelink::cli {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // An unset and an empty variable both come back as the empty string, so callers only test
  // empty().
  return v ? v : "";
}

void WriteErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// Extra device tokens: "name:token" entries separated by ",".
void AddDeviceTokens(bridge::Server& server, std::string_view list) {
  // Example: " phone : t1 ,tablet:t2,junk" adds phone→t1 and tablet→t2 and skips "junk", which has
  // no colon. Only the first colon splits, so a token may itself contain colons.
  for (std::string_view entry : util::Split(list, ",")) {
    entry = util::TrimSpace(entry);
    auto colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    server.AddDeviceToken(std::string(util::TrimSpace(entry.substr(0, colon))),
                          std::string(util::TrimSpace(entry.substr(colon + 1))));
  }
}

// Ends the process on the interrupt or termination signal, after closing the app-server.
awaitable<void> WatchSignals(std::shared_ptr<appserver::Client> cx) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  (void)co_await cx->Close();
  // Exit skips destructors, so the pool threads running the io_context are never joined; the
  // process ends here.
  Exit(0);
}

// Initializes the app-server, prints the ready line and serves until the process ends.
awaitable<void> Start(std::shared_ptr<appserver::Client> cx, std::shared_ptr<bridge::Server> server,
                      std::string addr, std::string token) {
  auto init = co_await cx->Initialize(util::Context::Background(), true);
  if (!init) Fatal("initialize", init.error().message);
  // The watcher is spawned only after initialize succeeded; until its signal_set registers, SIGINT
  // and SIGTERM keep their default action.
  asio::co_spawn(co_await asio::this_coro::executor, WatchSignals(cx), asio::detached);
  auto listening = server->Listen(addr);
  PrintOut(fmt::format("tidelink bridge ready on ws://{}/ws (token {})\n", addr,
                       util::TokenFingerprint(token)));
  if (!listening) Fatal("serve", listening.error().message);
  // Serve is awaited for the life of the server, and an error from it ends the process with status
  // 1.
  auto served = co_await server->Serve();
  if (!served) Fatal("serve", served.error().message);
}

}  // namespace

void EnableE2EE(asio::any_io_executor ex, util::ContextPtr ctx, bridge::Server& server) {
  if (Getenv("TIDELINK_E2EE") != "1") return;
  auto dir = devstore::StateDir();
  if (!dir) Must(dir.error().message);
  auto pub = server.EnableE2EEFromDir(dir.value());
  if (!pub) Fatal("e2ee", pub.error().message);
  // The reload callback holds only a weak pointer, so it does not keep the server alive. Once the
  // server is gone, a reload is still logged but nothing is notified.
  std::weak_ptr<bridge::Server> weak = server.shared_from_this();
  asio::co_spawn(ex,
                 devstore::Watch(server.devices(), ctx, std::chrono::seconds(2),
                                 [weak](const util::Result<void>& reloaded) {
                                   if (!reloaded) {
                                     util::Logf("e2ee: device registry reload failed: {}",
                                                reloaded.error().message);
                                     return;
                                   }
                                   util::Logf("e2ee: device registry reloaded");
                                   if (auto s = weak.lock()) s->NotifyDevicesChanged();
                                 }),
                 asio::detached);
  // The enroll field shows the first 8 characters of the returned public value, or "none" when
  // that value is empty.
  PrintOut(fmt::format("tidelink E2EE active (enroll {}, state {})\n",
                       pub->empty() ? std::string("none") : pub->substr(0, 8), dir.value()));
}

int RunServe(const std::string& codex, const std::vector<std::string>& args) {
  util::FlagSet flags("serve");
  std::string* addr = flags.String("addr", "127.0.0.1:8765", "WebSocket listen address");
  std::string* token_flag =
      flags.String("token", "", "pairing token (else $TIDELINK_BRIDGE_TOKEN; else random for dev)");
  bool* dev_token =
      flags.Bool("dev-random-token", false, "allow a random token when none is configured (dev only)");
  switch (flags.Parse(args)) {
    case util::FlagSet::Outcome::kOk: break;
    case util::FlagSet::Outcome::kHelp: return 0;
    case util::FlagSet::Outcome::kError: return 2;
  }

  std::string token = *token_flag;
  // Precedence: the -token flag, then TIDELINK_BRIDGE_TOKEN, then a random token, but only with
  // -dev-random-token.
  if (token.empty()) token = Getenv("TIDELINK_BRIDGE_TOKEN");
  if (token.empty()) {
    if (!*dev_token) {
      Fatal("serve",
            "no pairing token: set $TIDELINK_BRIDGE_TOKEN or pass -token (or -dev-random-token for "
            "local dev)");
    }
    // The generated token is written to standard error, never to standard output.
    token = util::NewToken();
    WriteErr("WARNING: no token configured; using a random dev token (printed once below)\n");
    WriteErr("  dev token: " + token + "\n");
  }

  asio::io_context ioc;
  auto started = appserver::Client::New(ioc.get_executor(), codex, {});
  if (!started) Must(started.error().message);
  auto cx = started.value();
  cx->OnStderr = ForwardCodexStderr;
  auto server = bridge::Server::New(ioc.get_executor(), cx, token);
  // An unset or empty variable adds no token, because an empty entry has no colon and is skipped.
  AddDeviceTokens(*server, Getenv("TIDELINK_BRIDGE_TOKENS"));
  // The io_context is not running yet, so EnableE2EE's status line is printed before Start's ready
  // line.
  EnableE2EE(ioc.get_executor(), util::Context::Background(), *server);

  // Start's exceptions end the process through Fatal; a normal return needs no action, because
  // Start only returns once Serve has succeeded.
  asio::co_spawn(ioc, Start(cx, server, *addr, token), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Fatal("serve", ex.what());
    }
  });

  // hardware_concurrency may report 0, so at least 2 threads run. The calling thread is one of
  // them, hence the loop starts at 1: with 8 cores, 7 pool threads run plus this one.
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < n; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  // Reached only if the io_context runs out of work; otherwise the process ends earlier through
  // Exit.
  return 0;
}

}  // namespace tidelink::cli
