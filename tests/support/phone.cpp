#include "support/phone.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <functional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace tidelink::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMaxMessage = 256u << 20;  // largest message or HTTP body accepted
constexpr const char* kUserAgent = "tidelink-test-phone";

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Host(int port) { return fmt::format("127.0.0.1:{}", port); }

tcp::endpoint Loopback(int port) {
  return tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

// Runs `ioc` until `done()` holds or `deadline` passes; returns done(). Handlers run only here.
template <class Pred>
bool RunUntil(net::io_context& ioc, Pred done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) return done();  // out of work
  }
  return true;
}

// The outcome of one asynchronous step, shared with its handler so that a handler running after
// the caller gave up writes into live memory.
using Outcome = std::shared_ptr<std::optional<beast::error_code>>;
Outcome NewOutcome() { return std::make_shared<std::optional<beast::error_code>>(); }

HttpResponse Failure(std::string_view what, const beast::error_code& ec) {
  HttpResponse r;
  r.body = fmt::format("{}: {}", what, ec.message());
  return r;
}

net::awaitable<HttpResponse> Exchange(int port, http::request<http::string_body> req, bool head,
                                      Clock::time_point deadline) {
  constexpr auto tok = net::as_tuple(net::use_awaitable);
  beast::tcp_stream stream(co_await net::this_coro::executor);
  stream.expires_at(deadline);
  if (auto [ec] = co_await stream.async_connect(Loopback(port), tok); ec) {
    co_return Failure("connect", ec);
  }
  if (auto [ec, n] = co_await http::async_write(stream, req, tok); ec) {
    co_return Failure("write request", ec);
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxMessage);
  parser.skip(head);
  if (auto [ec, n] = co_await http::async_read(stream, buf, parser, tok); ec) {
    co_return Failure("read response", ec);
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.body = std::move(res.body());
  for (const auto& field : res) {
    std::string name(field.name_string().data(), field.name_string().size());
    std::string value(field.value().data(), field.value().size());
    auto [it, inserted] = out.headers.try_emplace(std::move(name), value);
    if (!inserted) it->second += ", " + value;
  }
  co_return out;
}

// Follows what the server sent: the upgrade response, then WebSocket frames, and notes the code
// of a close frame. The WebSocket layer gives up on bytes it has read once the stream has failed
// (for instance a write broke because the server reset the connection right after its close
// frame); this keeps the close code the server did send.
class CloseSniffer {
 public:
  void Feed(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && state_ != State::kDone; ++i) Step(p[i]);
  }
  std::optional<int> code() const { return code_; }

 private:
  enum class State { kHttp, kHeader, kPayload, kDone };

  void Step(unsigned char c) {
    switch (state_) {
      case State::kHttp:  // up to the blank line ending the response head
        http_matched_ = (c == "\r\n\r\n"[http_matched_]) ? http_matched_ + 1 : (c == '\r' ? 1 : 0);
        if (http_matched_ == 4) state_ = State::kHeader;
        return;
      case State::kHeader: {
        header_.push_back(c);
        if (header_.size() == 1 && (c & 0x70) != 0) state_ = State::kDone;  // reserved bits: lost
        if (header_.size() < 2) return;
        const unsigned len7 = header_[1] & 0x7f;
        const std::size_t ext = len7 == 126 ? 2 : (len7 == 127 ? 8 : 0);
        const std::size_t mask = (header_[1] & 0x80) ? 4 : 0;
        if (header_.size() < 2 + ext + mask) return;
        std::uint64_t len = len7;
        if (ext != 0) {
          len = 0;
          for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | header_[2 + i];
        }
        if (mask != 0) std::copy_n(header_.begin() + 2 + ext, 4, mask_key_.begin());
        masked_ = mask != 0;
        in_close_ = (header_[0] & 0x0f) == 0x8;
        header_.clear();
        remaining_ = len;
        payload_seen_ = 0;
        state_ = State::kPayload;
        if (remaining_ == 0) FrameDone();
        return;
      }
      case State::kPayload:
        if (in_close_ && payload_seen_ < 2) {
          close_bytes_[payload_seen_] = masked_ ? c ^ mask_key_[payload_seen_ % 4] : c;
        }
        ++payload_seen_;
        if (--remaining_ == 0) FrameDone();
        return;
      case State::kDone:
        return;
    }
  }

  void FrameDone() {
    state_ = State::kHeader;
    if (in_close_) {
      code_ = payload_seen_ >= 2 ? (close_bytes_[0] << 8) | close_bytes_[1] : 1005;
      state_ = State::kDone;
    }
  }

  State state_ = State::kHttp;
  int http_matched_ = 0;
  std::vector<unsigned char> header_;
  std::array<unsigned char, 4> mask_key_{};
  bool masked_ = false;
  bool in_close_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t payload_seen_ = 0;
  std::array<unsigned char, 2> close_bytes_{};
  std::optional<int> code_;
};

// A TCP socket that shows every byte it reads to a CloseSniffer; the WebSocket stream's next layer.
class TapSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit TapSocket(net::io_context& ioc) : socket_(ioc) {}
  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  const CloseSniffer& sniffer() const { return sniffer_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          socket_.async_read_some(
              b, [this, b, h = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
                Tap(b, n);
                std::move(h)(ec, n);
              });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Reads, without waiting, whatever the socket still holds (up to a bound) into the sniffer.
  void DrainToSniffer() {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    std::array<char, 4096> buf;
    for (std::size_t total = 0; !ec && total < (1u << 20) && !sniffer_.code();) {
      std::size_t n = socket_.read_some(net::buffer(buf), ec);
      Tap(net::buffer(buf, n), n);
      total += n;
    }
  }

 private:
  template <class Buffers>
  void Tap(const Buffers& buffers, std::size_t n) {
    for (auto it = net::buffer_sequence_begin(buffers);
         n > 0 && it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b(*it);
      std::size_t take = std::min(n, b.size());
      sniffer_.Feed(static_cast<const unsigned char*>(b.data()), take);
      n -= take;
    }
  }

  tcp::socket socket_;
  CloseSniffer sniffer_;
};

// How the WebSocket layer ends and closes its connection over a TapSocket: as over the plain
// socket.
template <class Handler>
void async_teardown(beast::role_type role, TapSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}
void beast_close_socket(TapSocket& s) {
  beast::error_code ignored;
  s.socket().close(ignored);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}


bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

HttpResponse HttpRequest(const std::string& method, int port, const std::string& target,
                         const HeaderList& headers, const std::string& body,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, Host(port));
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : headers) req.set(name, value);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }

  net::io_context ioc;
  std::optional<HttpResponse> result;
  net::co_spawn(ioc, Exchange(port, std::move(req), method == "HEAD", deadline),
                [&result](std::exception_ptr e, HttpResponse r) {
                  if (e) {
                    r = {};
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                      r.body = ex.what();
                    }
                  }
                  result = std::move(r);
                });
  // The stream's expiry ends every step at the deadline; the margin lets that failure arrive.
  if (!RunUntil(
          ioc, [&] { return result.has_value(); }, deadline + 500ms)) {
    return HttpResponse{0, "timed out", {}};
  }
  return std::move(*result);
}

HttpResponse HttpGet(int port, const std::string& target, const HeaderList& headers,
                     std::chrono::milliseconds timeout) {
  return HttpRequest("GET", port, target, headers, {}, timeout);
}

struct Phone::Impl {
  net::io_context ioc;
  websocket::stream<TapSocket> ws{ioc};
  websocket::response_type upgrade_response;
  beast::flat_buffer read_buf;
  std::deque<std::string> inbox;
  bool reading = false;  // an async_read is under way
  bool paused = false;
  bool ended = false;
  int close_code = -1;  // valid once ended

  bool Run(const std::function<bool()>& done, Clock::time_point deadline) {
    return RunUntil(ioc, done, deadline);
  }

  // Ends the connection as seen from here and releases the socket (which also fails any pending
  // operation). The first cause wins.
  void End(int code) {
    if (!ended) {
      ended = true;
      close_code = code;
    }
    beast::error_code ignored;
    ws.next_layer().socket().close(ignored);
  }

  // Ends the connection after an operation failed with `ec`. The code is the one of the close
  // frame the server sent (1005, "no status", when it carried none), found by the WebSocket layer
  // or, when that gave up early, in the bytes received; else -1.
  void EndAfter(const beast::error_code& ec) {
    int code = ws.reason().code;
    if (code == websocket::close_code::none) {
      if (ws.next_layer().socket().is_open()) ws.next_layer().DrainToSniffer();
      if (auto sniffed = ws.next_layer().sniffer().code()) {
        code = *sniffed;
      } else {
        code = ec == websocket::error::closed ? 1005 : -1;
      }
    }
    End(code);
  }

  void StartRead() {
    if (reading || paused || ended) return;
    reading = true;
    ws.async_read(read_buf, [this](beast::error_code ec, std::size_t) { OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    reading = false;
    if (ec) {
      EndAfter(ec);
      return;
    }
    std::string msg = beast::buffers_to_string(read_buf.data());
    read_buf.consume(read_buf.size());
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    inbox.push_back(std::move(msg));
    StartRead();
  }

  // Waits until a message is queued or the connection has ended; true when a message is queued.
  bool WaitMessage(Clock::time_point deadline) {
    if (inbox.empty()) {
      StartRead();
      if (!paused) Run([this] { return !inbox.empty() || ended; }, deadline);
    }
    return !inbox.empty();
  }

  bool Write(std::string_view data, bool text, std::chrono::milliseconds timeout) {
    if (ended) return false;
    // Read alongside the write: a server that answers the message by closing (too big, say) may
    // reset the connection while the write is still under way, and only a read sees its close code.
    StartRead();
    auto buf = std::make_shared<std::string>(data);
    auto outcome = NewOutcome();
    ws.text(text);
    ws.async_write(net::buffer(*buf),
                   [buf, outcome](beast::error_code ec, std::size_t) { *outcome = ec; });
    if (Run([&] { return outcome->has_value(); }, Clock::now() + timeout) && !**outcome) {
      return true;
    }
    if (!outcome->has_value()) {
      End(-1);  // timed out: the stream's state is unknown
      return false;
    }
    // The stream has failed, so a pending read ends at once; let it record what it saw.
    Run([this] { return !reading; }, Clock::now() + 1s);
    EndAfter(**outcome);
    return false;
  }
};

Phone::Phone(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Dropping a Phone ends its TCP connection abruptly; call Close() first for a closing handshake.
Phone::~Phone() {
  beast::error_code ignored;
  impl_->ws.next_layer().socket().close(ignored);
}

std::unique_ptr<Phone> Phone::Connect(int port, const std::string& token, std::string* error,
                                      std::chrono::milliseconds timeout) {
  PhoneOptions options;
  options.target = "/ws?token=" + QueryEscape(token);
  options.timeout = timeout;
  return Connect(port, options, error);
}

std::unique_ptr<Phone> Phone::Connect(int port, const PhoneOptions& options, std::string* error) {
  const auto deadline = Clock::now() + options.timeout;
  auto fail = [error](std::string text) -> std::unique_ptr<Phone> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  auto impl = std::make_unique<Impl>();
  auto& sock = impl->ws.next_layer().socket();
  beast::error_code ec;
  sock.open(tcp::v4(), ec);
  if (ec) return fail(fmt::format("socket: {}", ec.message()));
  if (options.receive_buffer > 0) {
    sock.set_option(net::socket_base::receive_buffer_size(options.receive_buffer), ec);
    if (ec) return fail(fmt::format("SO_RCVBUF: {}", ec.message()));
  }

  auto connected = NewOutcome();
  sock.async_connect(Loopback(port), [connected](beast::error_code e) { *connected = e; });
  if (!impl->Run([&] { return connected->has_value(); }, deadline)) {
    return fail("connect: timed out");
  }
  if (**connected) return fail(fmt::format("connect: {}", (*connected)->message()));

  auto& ws = impl->ws;
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options.timeout;  // also bounds the closing handshake
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](auto& req) {
    req.set(http::field::user_agent, kUserAgent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws.auto_fragment(false);
  ws.read_message_max(kMaxMessage);

  auto upgraded = NewOutcome();
  ws.async_handshake(impl->upgrade_response, Host(port), options.target,
                     [upgraded](beast::error_code e) { *upgraded = e; });
  if (!impl->Run([&] { return upgraded->has_value(); }, deadline)) {
    return fail("upgrade: timed out");
  }
  if (**upgraded) {
    const auto& res = impl->upgrade_response;
    if (res.result_int() != 0) {
      return fail(fmt::format("{} {}", res.result_int(), Trim(res.body())));
    }
    return fail(fmt::format("upgrade: {}", (*upgraded)->message()));
  }
  return std::unique_ptr<Phone>(new Phone(std::move(impl)));
}

bool Phone::Send(std::string_view text, std::chrono::milliseconds timeout) {
  return impl_->Write(text, true, timeout);
}

bool Phone::SendBinary(std::string_view bytes, std::chrono::milliseconds timeout) {
  return impl_->Write(bytes, false, timeout);
}

std::optional<std::string> Phone::Recv(std::chrono::milliseconds timeout) {
  if (!impl_->WaitMessage(Clock::now() + timeout)) return std::nullopt;
  std::string msg = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return msg;
}

std::optional<std::string> Phone::RecvType(const std::string& type,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (impl_->WaitMessage(deadline)) {
    std::string msg = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    boost::system::error_code ec;
    json::value v = json::parse(msg, ec);
    if (ec || !v.is_object()) continue;
    const json::value* t = v.as_object().if_contains("type");
    if (t != nullptr && t->is_string() && t->get_string() == type) return msg;
  }
  return std::nullopt;
}

std::vector<std::string> Phone::Drain(std::chrono::milliseconds quiet,
                                      std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::vector<std::string> out;
  while (impl_->WaitMessage(std::min(end, Clock::now() + quiet))) {
    out.push_back(std::move(impl_->inbox.front()));
    impl_->inbox.pop_front();
    if (Clock::now() >= end) break;
  }
  return out;
}

std::optional<int> Phone::WaitClosed(std::chrono::milliseconds timeout) {
  if (!impl_->ended) {
    impl_->StartRead();
    if (!impl_->paused) impl_->Run([this] { return impl_->ended; }, Clock::now() + timeout);
  }
  if (!impl_->ended) return std::nullopt;
  return impl_->close_code;
}

void Phone::Close(std::chrono::milliseconds timeout) {
  auto& impl = *impl_;
  if (impl.ended) return;
  auto closed = NewOutcome();
  impl.ws.async_close(websocket::close_code::normal,
                      [closed](beast::error_code ec) { *closed = ec; });
  bool done = impl.Run([&] { return closed->has_value(); }, Clock::now() + timeout);
  // A read under way at the same time may have seen the server's close frame first.
  if (!done) {
    impl.End(-1);
  } else {
    impl.EndAfter(**closed ? **closed : websocket::error::closed);
  }
}

bool Phone::Closed() {
  auto& impl = *impl_;
  if (!impl.ended && !impl.paused) {
    impl.StartRead();
    if (impl.ioc.stopped()) impl.ioc.restart();
    // Bounded, so that a server that never stops sending cannot keep this call busy.
    for (int i = 0; i < 1000 && !impl.ended && impl.ioc.poll() > 0; ++i) {
      if (impl.ioc.stopped()) impl.ioc.restart();
    }
  }
  return impl.ended;
}

void Phone::PauseReading() {
  impl_->paused = true;
  beast::error_code ignored;
  impl_->ws.next_layer().socket().set_option(net::socket_base::receive_buffer_size(4096), ignored);
}

void Phone::ResumeReading() { impl_->paused = false; }

}  // namespace tidelink::testing
