/*
 * Runs a server under test as a child process, connects WebSocket phones to it, and reduces
 * timings to percentiles. ServerProcess starts the program through platform::StartPiped and drains
 * its stdout and stderr on two threads into bounded strings guarded by one mutex. Its constructor
 * blocks on a condition variable until stdout shows "ready on" or ends. The destructor stops the
 * child before joining those threads, because the readers return only when the pipes close.
 * ConnectPhone, Summarize, FormatPercentiles and MonotonicNs are standalone helpers for the load
 * programs.
 */
#include "harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/child_process.h"

namespace tidelink::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

std::string TideportPath() { return TIDELINK_TIDEPORT_BIN; }
std::string AppServerPath() { return TIDELINK_BENCH_APPSERVER_BIN; }
std::string BroadcastPath() { return TIDELINK_BENCH_BROADCAST_BIN; }
std::string StateRoot() { return TIDELINK_BENCH_STATE_ROOT; }

int FreePort() {
  asio::io_context ioc;
  // Binding to port 0 lets the kernel pick an unused port; the acceptor closes on return, so
  // another process may take the port before the caller binds it.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

namespace {
constexpr std::size_t kTailBytes = 4096;
}  // namespace

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  auto child = platform::StartPiped(program, args);
  if (!child) throw std::runtime_error(child.error().message);
  pid_ = child->pid;
  ::close(child->stdin_fd);  // neither server reads its standard input
  // Each reader thread captures this, so the object must outlive both threads; the destructor
  // joins them only after the child is gone.
  readers_.emplace_back([this, fd = child->stdout_fd] { Drain(fd, true); });
  readers_.emplace_back([this, fd = child->stderr_fd] { Drain(fd, false); });

  std::unique_lock lk(mu_);
  // The predicate also stops on end of stdout, so a child that exits early fails at once instead
  // of after the whole timeout.
  bool ready = ready_cv_.wait_for(
      lk, timeout, [&] { return out_.find("ready on") != std::string::npos || out_ended_; });
  // ready is also true when stdout ended, so the second search tells a finished child from a ready
  // one: a child that prints an error and exits gives ready true without "ready on" and is
  // reported as " (it ended)".
  if (!ready || out_.find("ready on") == std::string::npos) {
    std::string err = err_;
    lk.unlock();
    throw std::runtime_error(fmt::format("{} did not become ready{}:\n{}", program,
                                         ready ? " (it ended)" : " in time", err));
  }
}

ServerProcess::~ServerProcess() {
  ::kill(pid_, SIGINT);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool reaped = false;
  // Polls with WNOHANG every 10 ms so the wait stays bounded; a waitpid error other than EINTR
  // also ends the loop.
  while (!reaped && std::chrono::steady_clock::now() < deadline) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    reaped = r == pid_ || (r < 0 && errno != EINTR);
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) platform::KillAndWait(pid_);
  // Joined last: the readers end only when the child's pipes close, which follows its exit.
  for (auto& t : readers_) t.join();
}

std::string ServerProcess::StderrTail() const {
  std::lock_guard lk(mu_);
  return err_;
}

double ServerProcess::CpuSeconds() const {
  // /proc/<pid>/stat: utime and stime are fields 14 and 15, counted after the ")" that ends the
  // program name (which may itself hold spaces).
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid_).c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // strrchr finds the last ")", so a program name holding ")" or spaces does not shift the fields
  // that follow.
  const char* p = std::strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  // After ")", the format skips the state (%*c) and fields 4 to 13, so the two conversions land on
  // utime and stime.
  if (p == nullptr || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                  &utime, &stime) != 2) {
    return -1;
  }
  // The counts are clock ticks; for example 250 ticks at 100 ticks per second gives 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs on a reader thread until read returns 0 or fails with anything but EINTR; both end the loop
// and wake the constructor's wait.
void ServerProcess::Drain(int fd, bool is_out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lk(mu_);
    if (n <= 0) {
      // Only stdout's end matters, since readiness is judged on stdout alone.
      if (is_out) out_ended_ = true;
      ready_cv_.notify_all();
      break;
    }
    std::string& s = is_out ? out_ : err_;
    s.append(buf, static_cast<std::size_t>(n));
    // The text grows to at most 8192 bytes before being cut back to its last 4096, so trims stay
    // rare while memory stays bounded.
    if (s.size() > 2 * kTailBytes) s.erase(0, s.size() - kTailBytes);
    if (is_out) ready_cv_.notify_all();
  }
  ::close(fd);
}

asio::awaitable<std::unique_ptr<WsStream>> ConnectPhone(int port, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<WsStream>(ex);
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  // The 10 s expiry covers both connect and handshake; expires_never below lifts it so long load
  // runs are not cut off.
  tcp_layer.expires_after(std::chrono::seconds(10));
  co_await tcp_layer.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   asio::use_awaitable);
  // Disabling Nagle's algorithm sends small frames at once, which keeps latency measurements from
  // including coalescing delays.
  tcp_layer.socket().set_option(tcp::no_delay(true));
  co_await ws->async_handshake(fmt::format("127.0.0.1:{}", port), "/ws?token=" + token,
                               asio::use_awaitable);
  tcp_layer.expires_never();
  ws->text(true);
  co_return ws;
}

// Nearest rank: the q-th percentile is element ceil(q*n) in 1-based sorted order, clamped to [1,
// n]. For n = 200 and q = 0.99 the rank is 198, index 197; for n = 1 every percentile is the
// single sample. Values are divided by 1000 to turn nanoseconds into microseconds.
Percentiles Summarize(std::vector<std::int64_t>& v) {
  Percentiles p;
  p.count = v.size();
  // Empty input leaves every figure at 0 with count 0.
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return static_cast<double>(v[std::clamp<std::size_t>(rank, 1, v.size()) - 1]) / 1000.0;
  };
  p.p50_us = at(0.50);
  p.p90_us = at(0.90);
  p.p99_us = at(0.99);
  p.max_us = static_cast<double>(v.back()) / 1000.0;
  return p;
}

std::string FormatPercentiles(const Percentiles& p) {
  return fmt::format("p50 {:.1f}  p90 {:.1f}  p99 {:.1f}  max {:.1f}", p.p50_us, p.p90_us, p.p99_us,
                     p.max_us);
}

std::int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds scaled to nanoseconds plus the nanosecond part.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace tidelink::bench
