// bench_broadcast: the yardstick for the event fan-out benchmark. A minimal WebSocket broadcast
// server in the plainest Beast style: it runs `<codex> app-server`, turns every notification line
// into the same frame tideport sends ({"type":"event","method":M,"params":P} and a line feed, the
// params bytes unchanged) and broadcasts it to every phone.
//
//   TIDELINK_BRIDGE_TOKEN=T bench_broadcast -codex PATH -addr 127.0.0.1:PORT
//
// Like tideport: a thread pool of max(2, cores) on one io_context, each connection on a strand
// with one writer coroutine draining a bounded queue of 256 frames (a full queue drops the frame),
// phones admitted at /ws?token=T (compared by digest in constant time). Any message from a phone
// asks the app-server for thread/read of the "bench-flood" thread: the trigger the benchmark uses.
// Prints "bench broadcast ready on ws://ADDR/ws" when ready; SIGINT or SIGTERM ends it.
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/http_util.h"
#include "platform/child_process.h"
#include "util/json_raw.h"
#include "util/token.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace tidelink;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kQueue = 256;

using Frame = std::shared_ptr<const std::string>;

struct Phone {
  explicit Phone(beast::tcp_stream s) : ws(std::move(s)), queue(ws.get_executor(), kQueue) {}
  websocket::stream<beast::tcp_stream> ws;
  asio::experimental::concurrent_channel<void(error_code, Frame)> queue;
};

struct Hub {
  std::string token_digest;
  std::mutex mu;  // guards phones
  std::set<std::shared_ptr<Phone>> phones;
  std::mutex stdin_mu;  // one request line at a time to the app-server
  std::unique_ptr<asio::posix::stream_descriptor> appserver_in;
  int request_id = 1;

  void Broadcast(const Frame& f) {
    std::lock_guard lk(mu);
    for (const auto& p : phones) p->queue.try_send(error_code{}, f);  // full: dropped
  }

  void Request(std::string method, std::string params) {
    std::lock_guard lk(stdin_mu);
    std::string line = "{\"id\":" + std::to_string(++request_id) + ",\"method\":\"" + method +
                       "\",\"params\":" + params + "}\n";
    error_code ec;
    asio::write(*appserver_in, asio::buffer(line), ec);
  }
};

asio::awaitable<void> Writer(std::shared_ptr<Phone> p) {
  for (;;) {
    auto [ec, f] = co_await p->queue.async_receive(kTuple);
    if (ec) co_return;
    auto [wec, n] = co_await p->ws.async_write(asio::buffer(*f), kTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> Session(tcp::socket socket, Hub& hub) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  stream.expires_after(std::chrono::seconds(10));
  auto [rec, n] = co_await http::async_read(stream, buf, req, kTuple);
  if (rec) co_return;
  const std::string digest = util::Sha256(bridge::QueryParam(req.target(), "token"));
  const bool admitted = bridge::TargetPath(req.target()) == "/ws" &&
                        sodium_memcmp(digest.data(), hub.token_digest.data(), digest.size()) == 0 &&
                        websocket::is_upgrade(req);
  if (!admitted) {
    http::response<http::string_body> res{http::status::unauthorized, req.version()};
    res.body() = "unauthorized\n";
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, kTuple);
    co_return;
  }
  stream.expires_never();
  auto p = std::make_shared<Phone>(std::move(stream));
  p->ws.text(true);
  if (auto [aec] = co_await p->ws.async_accept(req, kTuple); aec) co_return;
  {
    std::lock_guard lk(hub.mu);
    hub.phones.insert(p);
  }
  asio::co_spawn(p->ws.get_executor(), Writer(p), asio::detached);
  for (;;) {
    auto [ec, len] = co_await p->ws.async_read(buf, kTuple);
    if (ec) break;
    buf.consume(buf.size());
    hub.Request("thread/read", R"({"threadId":"bench-flood"})");
  }
  {
    std::lock_guard lk(hub.mu);
    hub.phones.erase(p);
  }
  p->queue.close();
}

asio::awaitable<void> Listen(tcp::acceptor& acceptor, Hub& hub) {
  for (;;) {
    auto [ec, sock] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) continue;
    sock.set_option(tcp::no_delay(true));
    auto ex = sock.get_executor();
    asio::co_spawn(ex, Session(std::move(sock), hub), asio::detached);
  }
}

// Turns each notification line of the app-server into a frame for every phone; answers and
// server requests are ignored. `pending` holds what was read past the initialize answer.
asio::awaitable<void> ReadAppServer(asio::posix::stream_descriptor& out, std::string pending,
                                    Hub& hub) {
  std::string buf = std::move(pending);
  for (;;) {
    std::size_t done = 0;
    for (std::size_t nl; (nl = buf.find('\n', done)) != std::string::npos; done = nl + 1) {
      std::string_view line(buf.data() + done, nl - done);
      std::string_view method, params;
      bool has_id = false;
      util::ForEachMember(line, [&](std::string_view key, std::string_view value) {
        if (key == "method") method = value;
        if (key == "params") params = value;
        if (key == "id") has_id = true;
      });
      if (method.empty() || has_id) continue;
      std::string frame;
      frame.reserve(line.size() + 40);
      frame.append(R"({"type":"event","method":)").append(method);
      frame.append(",\"params\":").append(params.empty() ? "null" : params).append("}\n");
      hub.Broadcast(std::make_shared<const std::string>(std::move(frame)));
    }
    buf.erase(0, done);
    auto [ec, n] = co_await asio::async_read_until(out, asio::dynamic_buffer(buf), '\n', kTuple);
    if (ec) {
      std::fprintf(stderr, "bench_broadcast: app-server output ended: %s\n", ec.message().c_str());
      std::_Exit(1);
    }
  }
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_broadcast: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string codex, addr = "127.0.0.1:8766";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "-codex")
      codex = argv[i + 1];
    else if (flag == "-addr")
      addr = argv[i + 1];
    else
      Fail("usage: bench_broadcast -codex PATH -addr HOST:PORT");
  }
  const char* token = std::getenv("TIDELINK_BRIDGE_TOKEN");
  if (codex.empty() || !token || !*token) Fail("need -codex and $TIDELINK_BRIDGE_TOKEN");
  if (sodium_init() < 0) Fail("libsodium did not initialise");
  auto hp = bridge::SplitHostPort(addr);
  if (!hp) Fail(hp.error().message);

  asio::io_context ioc;
  Hub hub;
  hub.token_digest = util::Sha256(token);

  auto child = platform::StartPiped(codex, {"app-server"});
  if (!child) Fail(child.error().message);
  const int pid = child->pid;
  hub.appserver_in = std::make_unique<asio::posix::stream_descriptor>(ioc, child->stdin_fd);
  asio::posix::stream_descriptor out(ioc, child->stdout_fd), err(ioc, child->stderr_fd);

  // The handshake, before anything runs: initialize, its answer, then initialized.
  hub.request_id = 0;
  hub.Request("initialize", R"({"clientInfo":{"name":"bench-broadcast","version":"0.1.0"}})");
  std::string pending;
  error_code ec;
  std::size_t n = asio::read_until(out, asio::dynamic_buffer(pending), '\n', ec);
  if (ec) Fail("app-server ended before answering initialize");
  pending.erase(0, n);
  {
    std::string line = "{\"method\":\"initialized\",\"params\":{}}\n";
    asio::write(*hub.appserver_in, asio::buffer(line), ec);
  }

  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host),
                   static_cast<unsigned short>(std::stoi(hp->port)));
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep, ec);
  if (ec) Fail("listen " + addr + ": " + ec.message());
  acceptor.listen();

  asio::co_spawn(ioc, ReadAppServer(out, std::move(pending), hub), asio::detached);
  asio::co_spawn(ioc, Listen(acceptor, hub), asio::detached);
  // The app-server's standard error is read and dropped so it never blocks.
  asio::co_spawn(
      ioc,
      [&err]() -> asio::awaitable<void> {
        char sink[4096];
        for (;;) {
          auto [e, len] = co_await err.async_read_some(asio::buffer(sink), kTuple);
          if (e) co_return;
        }
      },
      asio::detached);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([pid](error_code, int) {
    platform::KillAndWait(pid);
    std::_Exit(0);
  });

  std::printf("bench broadcast ready on ws://%s/ws\n", addr.c_str());
  std::fflush(stdout);
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
