// The test phone against a small Beast server run in-process: /healthz answers "ok", /ws upgrades
// only for token "good", echoes each text message with a trailing "\n", caps messages at 32,768
// bytes, and obeys a few commands: "close:<code>", "drop" (TCP close without a close frame),
// "reset" (close frame 1009 then a TCP reset) and "burst:<n>" (sends n numbered messages).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/phone.h"

namespace tidelink::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto tok = net::as_tuple(net::use_awaitable);

net::awaitable<void> Answer(tcp::socket& sock, unsigned version, http::status status,
                            std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(sock, res, tok);
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> Session(tcp::socket sock) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  if (auto [ec, n] = co_await http::async_read(sock, buf, req, tok); ec) co_return;
  if (!websocket::is_upgrade(req)) {
    if (req.target() == "/healthz") {
      co_await Answer(sock, req.version(), http::status::ok, "ok");
    } else {
      co_await Answer(sock, req.version(), http::status::not_found, "404 page not found\n");
    }
    co_return;
  }
  if (req.target() != "/ws?token=good") {
    co_await Answer(sock, req.version(), http::status::unauthorized, "unauthorized\n");
    co_return;
  }
  websocket::stream<tcp::socket> ws(std::move(sock));
  ws.read_message_max(32768);
  if (auto [ec] = co_await ws.async_accept(req, tok); ec) co_return;
  ws.text(true);
  std::string forwarded(req["X-Forwarded-For"]);
  if (!forwarded.empty()) {
    co_await ws.async_write(net::buffer("{\"type\":\"hello\",\"from\":\"" + forwarded + "\"}\n"),
                            tok);
  }
  for (;;) {
    beast::flat_buffer in;
    if (auto [ec, n] = co_await ws.async_read(in, tok); ec) co_return;  // 1009 sent by Beast
    std::string text = beast::buffers_to_string(in.data());
    if (text.starts_with("close:")) {
      auto code = static_cast<std::uint16_t>(std::stoi(text.substr(6)));
      co_await ws.async_close(websocket::close_reason(code), tok);
      co_return;
    }
    if (text == "drop") co_return;  // the socket closes without a close frame
    if (text == "reset") {  // a close frame with 1009, then a reset before anything else is read
      const unsigned char frame[] = {0x88, 0x02, 0x03, 0xF1};
      co_await net::async_write(ws.next_layer(), net::buffer(frame), tok);
      ws.next_layer().set_option(net::socket_base::linger(true, 0));
      co_return;
    }
    if (text.starts_with("burst:")) {
      for (int i = 0, n = std::stoi(text.substr(6)); i < n; ++i) {
        co_await ws.async_write(net::buffer("m" + std::to_string(i) + "\n"), tok);
      }
      continue;
    }
    co_await ws.async_write(net::buffer(text + "\n"), tok);
  }
}

class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(ioc_, Accept(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    thread_.join();
  }

  net::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(tok);
      if (ec) co_return;
      net::co_spawn(ioc_, Session(std::move(sock)), net::detached);
    }
  }

  std::unique_ptr<Phone> ConnectGood() {
    std::string error;
    auto phone = Phone::Connect(port_, "good", &error);
    EXPECT_NE(phone, nullptr) << error;
    return phone;
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  int port_ = 0;
};

TEST_F(PhoneTest, SendsAndReceivesMessages) {
  auto phone = ConnectGood();
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(phone->Send("hello"));
  EXPECT_EQ(phone->Recv(), "hello");  // the trailing "\n" is removed

  // RecvType skips messages of other types and text that is not a JSON object.
  for (const char* m : {R"({"type":"a"})", "not json", "[1]", R"({"type":"b","n":2})",
                        R"({"type":"c"})", R"({"type":"d"})"}) {
    ASSERT_TRUE(phone->Send(m));
  }
  EXPECT_EQ(phone->RecvType("b"), R"({"type":"b","n":2})");
  EXPECT_THAT(phone->Drain(300ms), ::testing::ElementsAre(R"({"type":"c"})", R"({"type":"d"})"));
  EXPECT_EQ(phone->Recv(100ms), std::nullopt);
  EXPECT_EQ(phone->RecvType("zzz", 100ms), std::nullopt);
  EXPECT_FALSE(phone->Closed());
}

TEST_F(PhoneTest, ConnectWithTargetAndHeaders) {
  PhoneOptions options;
  options.target = "/ws?token=good";
  options.headers = {{"X-Forwarded-For", "10.1.2.3"}};
  std::string error;
  auto phone = Phone::Connect(port_, options, &error);
  ASSERT_NE(phone, nullptr) << error;
  EXPECT_EQ(phone->RecvType("hello"), R"({"type":"hello","from":"10.1.2.3"})");
}

TEST_F(PhoneTest, RefusedUpgradeReportsStatusAndBody) {
  std::string error;
  EXPECT_EQ(Phone::Connect(port_, "bad", &error), nullptr);
  EXPECT_EQ(error, "401 unauthorized");
  // The token is percent-encoded, so it cannot smuggle in another query parameter.
  EXPECT_EQ(Phone::Connect(port_, "x&token=good", &error), nullptr);
  EXPECT_EQ(error, "401 unauthorized");
}

TEST_F(PhoneTest, ReportsHowTheServerEndedTheConnection) {
  struct Case {
    std::string send;
    int code;
    bool send_may_fail;  // the server may reset the connection before taking the whole message
  };
  const Case cases[] = {
      {"close:1000", 1000, false},
      {"close:4001", 4001, false},
      {std::string(32769, 'x'), 1009, true},  // over the server's message cap
      {std::string(1 << 20, 'x'), 1009, true},
      {"drop", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send.substr(0, 12));
    auto phone = ConnectGood();
    ASSERT_NE(phone, nullptr);
    bool sent = phone->Send(c.send);
    EXPECT_TRUE(sent || c.send_may_fail);
    EXPECT_EQ(phone->WaitClosed(), c.code);
    EXPECT_TRUE(phone->Closed());
    EXPECT_FALSE(phone->Send("after"));
    EXPECT_EQ(phone->Recv(100ms), std::nullopt);
  }
}

// A server that resets the connection right after its close frame breaks the phone's writes; the
// phone still reports the code it was sent, even though it never read the frame itself.
TEST_F(PhoneTest, BrokenWriteStillReportsTheCloseCode) {
  auto phone = ConnectGood();
  ASSERT_NE(phone, nullptr);
  phone->PauseReading();
  ASSERT_TRUE(phone->Send("reset"));
  const std::string chunk(64 << 10, 'x');
  bool broke = false;
  for (int i = 0; i < 200 && !broke; ++i) {
    broke = !phone->Send(chunk, 1s);
    if (!broke) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(broke);
  EXPECT_TRUE(phone->Closed());
  EXPECT_EQ(phone->WaitClosed(100ms), 1009);
}

TEST_F(PhoneTest, CloseHandshakeFromThePhone) {
  auto phone = ConnectGood();
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(phone->WaitClosed(100ms), std::nullopt);  // still open
  phone->Close();
  EXPECT_TRUE(phone->Closed());
  EXPECT_EQ(phone->WaitClosed(), 1000);  // the server echoed the close frame
}

TEST_F(PhoneTest, PausedPhoneReadsNothingUntilResumed) {
  PhoneOptions options;
  options.target = "/ws?token=good";
  options.receive_buffer = 4096;
  std::string error;
  auto phone = Phone::Connect(port_, options, &error);
  ASSERT_NE(phone, nullptr) << error;
  phone->PauseReading();
  ASSERT_TRUE(phone->Send("burst:3"));
  EXPECT_EQ(phone->Recv(300ms), std::nullopt);
  EXPECT_EQ(phone->WaitClosed(100ms), std::nullopt);
  phone->ResumeReading();
  EXPECT_THAT(phone->Drain(300ms), ::testing::ElementsAre("m0", "m1", "m2"));
}

TEST_F(PhoneTest, HttpRequests) {
  HttpResponse ok = HttpGet(port_, "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.headers["content-type"], "text/plain; charset=utf-8");  // any letter case finds it

  HttpResponse missing = HttpRequest("POST", port_, "/nope", {{"X-Test", "1"}}, "payload");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // A port nobody listens on: taken from a listener that is then closed.
  int closed_port = 0;
  {
    net::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    closed_port = probe.local_endpoint().port();
  }
  HttpResponse refused = HttpGet(closed_port, "/healthz", {}, 2s);
  EXPECT_EQ(refused.status, 0);
  EXPECT_THAT(refused.body, ::testing::HasSubstr("connect"));
  std::string error;
  EXPECT_EQ(Phone::Connect(closed_port, "good", &error, 2s), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("connect"));
}

}  // namespace
}  // namespace tidelink::testing
