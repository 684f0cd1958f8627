// Client side of the session server for integration tests: plain HTTP requests and a WebSocket
// "phone" that connects to a server on 127.0.0.1. Every call is bounded by a time-out, so a test
// that waits for something that never comes fails instead of hanging.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidelink::testing {

using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Orders header names without regard to ASCII letter case, so "content-type" finds "Content-Type".
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

struct HttpResponse {
  int status = 0;    // 0 when no response was read (connection refused, time-out, bad reply)
  std::string body;  // the response body; the error text when status is 0
  // Response headers by name (case-insensitive); repeated headers are joined with ", ".
  std::map<std::string, std::string, HeaderNameLess> headers;
};

// Sends one request with `method` (e.g. "GET", "POST") for `target` (path and query) to
// 127.0.0.1:`port` with "Connection: close" and the extra `headers` (which may replace Host and
// the others), plus `body` with its Content-Length (also set, to 0, for an empty POST, PUT or
// PATCH), and reads the whole response (a HEAD response without its body). The time-out bounds the
// whole exchange.
HttpResponse HttpRequest(const std::string& method, int port, const std::string& target,
                         const HeaderList& headers = {}, const std::string& body = {},
                         std::chrono::milliseconds timeout = 5s);

// HttpRequest with method GET and no body.
// Percent-encodes everything but the unreserved characters of RFC 3986 (for query values).
std::string QueryEscape(std::string_view s);

HttpResponse HttpGet(int port, const std::string& target, const HeaderList& headers = {},
                     std::chrono::milliseconds timeout = 5s);

// How a Phone connects.
struct PhoneOptions {
  std::string target = "/ws";  // request target of the upgrade, query included
  HeaderList headers;          // extra request headers, e.g. {"X-Forwarded-For", "10.0.0.7"}
  std::chrono::milliseconds timeout = 5s;  // bounds the TCP connect plus the upgrade
  // SO_RCVBUF set before connecting (0 keeps the system default). A small buffer together with
  // PauseReading() makes the server's writes back up after a few kilobytes.
  int receive_buffer = 0;
};

// A WebSocket client acting as one phone. It owns its own event loop, which runs only inside the
// calls below: between calls nothing is read from or written to the socket (the kernel buffers
// what arrives). Not thread-safe: use a Phone from one thread at a time.
//
// Reading starts with the first Send/Recv/RecvType/Drain/WaitClosed/Closed call; incoming messages
// are queued in arrival order, and Recv() and friends take them from that queue. Once the
// connection has ended (close frame, TCP end, a failed or timed-out write, or Close()), queued
// messages can still be taken, Send() fails and WaitClosed() reports how it ended.
class Phone {
 public:
  // Connects to ws://127.0.0.1:`port`/ws?token=`token` (the token percent-encoded). On failure
  // returns nullptr and, when `error` is not null, stores there the refusal as "<status> <body>"
  // (e.g. "401 unauthorized", "503 too many connections"; the body trimmed of surrounding white
  // space) or, when no HTTP answer came, the error text.
  static std::unique_ptr<Phone> Connect(int port, const std::string& token, std::string* error,
                                        std::chrono::milliseconds timeout = 5s);
  // Connects with a full request target and extra headers; errors as above.
  static std::unique_ptr<Phone> Connect(int port, const PhoneOptions& options, std::string* error);

  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Sends one text (or binary) message as a single frame. Returns false when the connection has
  // ended or the write did not finish within `timeout`; a write that times out ends the connection
  // (the socket is closed, as its state is then unknown).
  bool Send(std::string_view text, std::chrono::milliseconds timeout = 5s);
  bool SendBinary(std::string_view bytes, std::chrono::milliseconds timeout = 5s);

  // Returns the next message with one trailing "\n" removed; nullopt on time-out or when the
  // connection has ended and no message is queued.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = 5s);

  // Takes messages until one is a JSON object whose "type" is the string `type`, and returns that
  // message whole; the messages before it are discarded. nullopt when `timeout` (for the whole
  // search) passes or the connection ends first.
  std::optional<std::string> RecvType(const std::string& type,
                                      std::chrono::milliseconds timeout = 5s);

  // Takes every message until none arrives for `quiet`, the connection ends, or `limit` passes in
  // total (so a server that never stops talking cannot hang the test).
  std::vector<std::string> Drain(std::chrono::milliseconds quiet = 200ms,
                                 std::chrono::milliseconds limit = 30s);

  // Waits for the connection to end, discarding nothing (messages that arrive meanwhile stay
  // queued). Returns the close code the server sent (e.g. 1000, 1009; 1005 for a close frame
  // without a code), also when the server reset the connection right after that frame; -1 when the
  // connection ended without a close frame from the server (TCP end, a write that failed or timed
  // out); nullopt on time-out.
  std::optional<int> WaitClosed(std::chrono::milliseconds timeout = 5s);

  // Starts the closing handshake with code 1000 and waits (bounded by `timeout`) for it to finish;
  // the socket is closed in any case. Does nothing when the connection has already ended.
  void Close(std::chrono::milliseconds timeout = 5s);

  // True once the connection has ended. Handles whatever the socket already has ready (without
  // waiting) before answering, unless reading is paused.
  bool Closed();

  // Stops reading from the socket: later calls only take messages already queued (WaitClosed()
  // and Closed() learn of an end only through a failed write), so the server's writes back up (see
  // PhoneOptions::receive_buffer). Call it before anything else for a phone that never reads; a
  // read already under way may still complete and queue one message. Also shrinks the receive
  // buffer of the connected socket to 4096 bytes. ResumeReading() undoes the pause.
  void PauseReading();
  void ResumeReading();

 private:
  struct Impl;
  explicit Phone(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidelink::testing
