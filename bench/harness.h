// What the load programs share: the server under test as a child process, phones as WebSocket
// clients, and latency summaries.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tidelink::bench {

// Where the programs built next to this one are, from the build.
std::string TideportPath();
std::string AppServerPath();
std::string BroadcastPath();
// A folder inside the build tree where load programs may make their state directories.
std::string StateRoot();

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A server program (tideport, or the broadcast yardstick) run as a child. Its standard output and
// error are read on background threads so it never blocks on them; the last lines of its standard
// error are kept for error reports.
class ServerProcess {
 public:
  // Starts program with args and waits up to timeout for a line on its standard output that holds
  // "ready on". Throws std::runtime_error (with the tail of its standard error) when it cannot be
  // started, exits first, or is not ready in time.
  ServerProcess(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout);
  // Interrupts the program (SIGINT), waits up to 5 s for it, then kills it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The last lines written to its standard error.
  std::string StderrTail() const;
  // CPU time (user + system) the program has used so far, in seconds; -1 when unreadable.
  double CpuSeconds() const;

 private:
  void Drain(int fd, bool is_out);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable ready_cv_;  // standard output grew or ended
  std::string out_, err_;
  bool out_ended_ = false;
  std::vector<std::thread> readers_;
};

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Opens a phone connection to ws://127.0.0.1:port/ws?token=token (handshake bounded by 10 s).
// Throws boost::system::system_error on failure.
boost::asio::awaitable<std::unique_ptr<WsStream>> ConnectPhone(int port, std::string token);

// Nearest-rank percentiles of a set of durations in nanoseconds.
struct Percentiles {
  std::size_t count = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0, max_us = 0;
};
// Sorts samples in place.
Percentiles Summarize(std::vector<std::int64_t>& samples_ns);
// "p50 12.3  p90 45.6  p99 78.9  max 123.4" (microseconds).
std::string FormatPercentiles(const Percentiles& p);

// CLOCK_MONOTONIC in nanoseconds: the clock the bench app-server stamps deltas with.
std::int64_t MonotonicNs();

}  // namespace tidelink::bench
