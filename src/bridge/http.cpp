// The HTTP side of the server: the listener, plain HTTP sessions with their time-outs, the routes
// (/ws, /file, /healthz) and the local WebSocket endpoint.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/http_util.h"
#include "bridge/server.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/token.h"

namespace tidelink::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Awaited operations return their error_code inside a tuple instead of throwing, so every step
// below checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Armed before each request read and cleared after it, so it bounds reading the body as well as
// the header.
constexpr auto kReadHeaderTimeout = 10s;
constexpr auto kIdleTimeout = 120s;
constexpr auto kWriteTimeout = 10s;
// Largest inbound WebSocket message in bytes; a longer one makes the read fail and ends the read
// loop.
constexpr std::size_t kMaxMessage = 32768;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using WsStream = websocket::stream<beast::tcp_stream>;

// A plain-text answer as an HTTP error helper would write it.
Response TextResponse(const Request& req, http::status status, std::string_view body) {
  // The version is copied from the request, and keep_alive mirrors it, so Send keeps the
  // connection only if the client asked for that.
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(body);
  res.prepare_payload();
  return res;
}

// The returned view points into the request's own header storage, so it is only valid while req
// lives.
std::optional<std::string_view> Header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string ClientIP(const Request& req, const std::string& remote) {
  return ClientIPFrom(Header(req, "X-Forwarded-For"), Header(req, "X-Real-IP"), remote);
}

}  // namespace

// One frame as one text message: the JSON and a line feed, bounded by the write time-out.
awaitable<util::Result<void>> WriteFrame(std::shared_ptr<WsStream> ws,
                                         std::shared_ptr<asio::steady_timer> timer,
                                         std::chrono::steady_clock::duration timeout, Frame f) {
  using namespace asio::experimental::awaitable_operators;
  // The frame's text and the line feed go out as two buffers of one message, so the JSON is not
  // copied to append the newline.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(*f), asio::buffer("\n", 1)};
  timer->expires_after(timeout);
  // Whichever of the write and the timer finishes first wins and the other is cancelled; the timer
  // is shared across writes, so each call re-arms it.
  auto r = co_await (ws->async_write(bufs, kTuple) || timer->async_wait(kTuple));
  if (r.index() == 1) co_return util::Error{"i/o timeout"};
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return util::Error{ec.message()};
  co_return util::Result<void>{};
}

// Serves each accepted connection: plain HTTP requests on a keep-alive loop until one of them is
// upgraded to a WebSocket at /ws.
class HttpFrontend {
 public:
  explicit HttpFrontend(std::shared_ptr<Server> s) : s_(std::move(s)) {}

  // One accepted connection; the parameter keeps the front end alive while it runs.
  static awaitable<void> Run(std::shared_ptr<HttpFrontend> self, tcp::socket socket) {
    co_await self->Session(std::move(socket));
  }

  awaitable<void> Session(tcp::socket socket) {
    // Remote stays empty when the peer address cannot be read; an IPv6 peer ::1 on port 5000 gives
    // "[::1]:5000".
    std::string remote;
    {
      error_code ec;
      auto ep = socket.remote_endpoint(ec);
      if (!ec) remote = FormatHostPort(ep.address().to_string(), ep.port(), ep.address().is_v6());
    }
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      // Skipped for the first request and whenever buf already holds bytes of a pipelined request,
      // which the parser then consumes first.
      if (!first && buf.size() == 0) {
        // Keep-alive: wait for the next request for at most the idle time-out.
        stream.expires_after(kIdleTimeout);
        auto [ec] = co_await stream.socket().async_wait(tcp::socket::wait_read, kTuple);
        if (ec) break;
      }
      // A parser handles a single message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      // Header and body are each capped at 1 MiB (1 << 20 bytes); going over makes async_read
      // fail, and the session ends without an answer.
      parser.header_limit(1 << 20);
      parser.body_limit(1 << 20);
      stream.expires_after(kReadHeaderTimeout);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
      if (ec) break;
      // Cleared so the read deadline cannot fire while the request is handled or the stream is
      // handed to the WebSocket.
      stream.expires_never();
      Request req = parser.release();
      std::string path(TargetPath(req.target()));
      std::string ip = ClientIP(req, remote);

      if (path == "/ws") {
        // A missing token is passed on as "".
        auto token = QueryParam(req.target(), "token");
        auto device = s_->AuthDevice(token);
        // A rejected request gets 401, and the connection stays open for further requests when
        // keep-alive allows it.
        if (!device) {
          util::Audit("ws auth FAILED from {}", ip);
          if (!co_await Send(stream, TextResponse(req, http::status::unauthorized, "unauthorized\n"))) break;
          continue;
        }
        if (s_->ConnCount() >= s_->options().max_conn) {
          util::Audit("ws rejected (at cap) device={} from {}", *device, ip);
          if (!co_await Send(stream, TextResponse(req, http::status::service_unavailable, "too many connections\n"))) break;
          continue;
        }
        // The stream has moved into the WebSocket, so co_return skips the send shutdown at the end
        // of the loop.
        co_await ServeWebSocket(std::move(stream), std::move(req), *device, ip);
        co_return;
      }
      Response res;
      if (path == "/healthz") {
        res = TextResponse(req, http::status::ok, "ok");
      } else {
        res = TextResponse(req, http::status::not_found, "404 page not found\n");
      }
      if (!co_await Send(stream, std::move(res))) break;
    }
    // Half-closes the sending side; the error is ignored because the peer may already be gone.
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Writes a response; false when the connection should end.
  static awaitable<bool> Send(beast::tcp_stream& stream, Response res) {
    // True only when the write succeeded and the response, which copies the request's keep-alive,
    // leaves the connection open.
    bool keep = res.keep_alive();
    stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    stream.expires_never();
    co_return !ec && keep;
  }

  awaitable<void> ServeWebSocket(beast::tcp_stream stream, Request req, std::string device,
                                 std::string ip) {
    auto ws = std::make_shared<WsStream>(std::move(stream));
    // Only the handshake is time-limited; with no idle timeout and no pings, a silent phone stays
    // connected until a read fails.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 10s;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws->set_option(t);
    ws->read_message_max(kMaxMessage);
    // Accepts the upgrade from the request already parsed, so the handshake is not read a second
    // time.
    auto [aec] = co_await ws->async_accept(req, kTuple);
    if (aec) co_return;  // the WebSocket layer has answered the request itself

    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Conn>(ex, util::NewToken().substr(0, 8), device, s_->E2EEOn());
    ws->text(true);
    // Outgoing writes use the server's configured write timeout, not kWriteTimeout, and share one
    // timer per connection.
    conn->write = [ws, timer = std::make_shared<asio::steady_timer>(ex),
                   timeout = s_->options().write_timeout](Frame f) {
      return WriteFrame(ws, timer, timeout, std::move(f));
    };
    std::size_t total;
    {
      // The connection is added before counting, so total includes it.
      s_->AddConn(conn);
      total = s_->ConnCount();
    }
    util::Audit("ws connected conn={} device={} from {} ({} total)", conn->id(), device, ip, total);
    auto ctx = util::Context::WithCancel(util::Context::Background());
    // The write pump runs as its own coroutine on the connection's executor, which Serve makes a
    // strand per socket.
    asio::co_spawn(ex, conn->WritePump(ctx), asio::detached);
    s_->OnConnected(ctx, conn);

    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buf, kTuple);
      if (ec) break;
      // The message is copied out and buf emptied, so every read starts from an empty buffer.
      std::string frame = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      // A returned reason closes the connection; an empty result keeps reading.
      if (auto why = co_await s_->RouteInbound(ctx, conn, std::move(frame))) {
        util::Audit("ws closing conn={}: {}", conn->id(), *why);
        break;
      }
    }
    // Teardown order: the connection leaves the server, stops, gets a close handshake bounded by 5
    // seconds, and its context is cancelled last.
    s_->RemoveConn(conn);
    conn->Stop();
    if (ws->is_open()) {
      beast::get_lowest_layer(*ws).expires_after(5s);
      (void)co_await ws->async_close(websocket::close_reason(websocket::close_code::normal, "bye"), kTuple);
    }
    util::Audit("ws disconnected conn={} device={}", conn->id(), conn->device());
    ctx->Cancel();
  }

 private:
  std::shared_ptr<Server> s_;
};

struct Server::Listener {
  explicit Listener(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

namespace {
// Lowercases only a leading ASCII capital of system messages: "Address already in use" becomes
// "address already in use".
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
}  // namespace

util::Result<int> Server::Listen(const std::string& addr) {
  const std::string prefix = "listen tcp " + addr + ": ";
  auto hp = SplitHostPort(addr);
  if (!hp) return util::Wrap("listen tcp", hp.error());
  error_code ec;
  tcp::resolver resolver(ex_);
  auto results = resolver.resolve(hp->host.empty() ? std::string("0.0.0.0") : hp->host, hp->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return util::Error{prefix + LowerFirst(ec ? ec.message() : "no address")};
  tcp::endpoint ep = results.begin()->endpoint();
  auto l = std::make_shared<Listener>(ex_);
  if (l->acceptor.open(ep.protocol(), ec); ec) return util::Error{prefix + "socket: " + LowerFirst(ec.message())};
  // A failure here is not reported, since bind overwrites ec.
  l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (l->acceptor.bind(ep, ec); ec) return util::Error{prefix + "bind: " + LowerFirst(ec.message())};
  if (l->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return util::Error{prefix + "listen: " + LowerFirst(ec.message())};
  // Stored only after every step has succeeded.
  listener_ = l;
  return static_cast<int>(l->acceptor.local_endpoint().port());
}

awaitable<util::Result<void>> Server::Serve() {
  // Keeps the Server alive for as long as the accept loop runs.
  auto self = shared_from_this();
  if (!listener_) co_return util::Error{"serve: not listening"};
  auto& acceptor = listener_->acceptor;
  auto front = std::make_shared<HttpFrontend>(self);
  for (;;) {
    // Each socket gets its own strand, so a session and its write pump never run at the same time.
    auto [aec, sock] = co_await acceptor.async_accept(asio::make_strand(ex_), kTuple);
    if (aec) {
      // An aborted accept, as when the acceptor is closed, ends Serve; other errors pause 50 ms
      // and retry.
      if (aec == asio::error::operation_aborted) co_return util::Error{"accept: " + aec.message()};
      // Out of descriptors and the like: back off briefly, as a server should, and go on.
      asio::steady_timer pause(ex_, 50ms);
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto sock_ex = sock.get_executor();
    // One front end serves every connection, and Run holds a reference to it while a session
    // lasts.
    asio::co_spawn(sock_ex, HttpFrontend::Run(front, std::move(sock)), asio::detached);
  }
}

}  // namespace tidelink::bridge
