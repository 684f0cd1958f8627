// serve_load: list requests from several phones against `tideport serve`.
//
// Starts `tideport serve` on the bench app-server, connects the phones, and has each send
// {"type":"list"} a given number of times with at most a given number in flight. Each "sessions"
// reply is checked (3 threads) and timed against the oldest request still waiting on that phone
// (replies are alike, so a reply is paired with requests in order). Prints the replies per second
// while every phone is past its warm-up and still loading, and latency percentiles.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>

#include <fmt/format.h>

#include "harness.h"
#include "util/flags.h"
#include "util/token.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace tidelink;
using bench::MonotonicNs;

namespace {

struct Config {
  int phones, requests, inflight, warmup;
};

struct PhoneResult {
  std::vector<std::int64_t> latency_ns;  // replies after the warm-up
  std::vector<std::int64_t> reply_at;    // receive time of every reply
  int errors = 0;                        // {"type":"error"} replies
  int malformed = 0;                     // sessions replies without the 3 threads
  std::string failure;                   // the exception that ended the phone, if any
  bool done = false;
};

constexpr std::string_view kList = R"({"type":"list"})";

int CountOf(std::string_view s, std::string_view needle) {
  int n = 0;
  for (auto p = s.find(needle); p != std::string_view::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

asio::awaitable<void> RunPhone(bench::WsStream& ws, Config cfg, PhoneResult& r) {
  std::deque<std::int64_t> waiting;  // send times of unanswered requests, oldest first
  int sent = 0, answered = 0;
  auto send_one = [&]() -> asio::awaitable<void> {
    waiting.push_back(MonotonicNs());
    ++sent;
    co_await ws.async_write(asio::buffer(kList), asio::use_awaitable);
  };
  while (sent < std::min(cfg.inflight, cfg.requests)) co_await send_one();

  beast::flat_buffer buf;
  while (answered < cfg.requests) {
    co_await ws.async_read(buf, asio::use_awaitable);
    const std::int64_t now = MonotonicNs();
    std::string frame = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    if (frame.starts_with(R"({"type":"sessions")")) {
      if (CountOf(frame, R"("id":"thr_bench_)") != 3) ++r.malformed;
    } else if (frame.starts_with(R"({"type":"error")")) {
      ++r.errors;
    } else {
      continue;  // not an answer to a list request
    }
    if (!waiting.empty()) {
      if (answered >= cfg.warmup) r.latency_ns.push_back(now - waiting.front());
      waiting.pop_front();
    }
    r.reply_at.push_back(now);
    ++answered;
    if (sent < cfg.requests) co_await send_one();
  }
  r.done = true;
}

// Connects every phone first, then starts them all at once.
asio::awaitable<void> RunAll(int port, std::string token, Config cfg,
                             std::vector<PhoneResult>& results,
                             std::vector<std::unique_ptr<bench::WsStream>>& phones) {
  for (int i = 0; i < cfg.phones; ++i) phones.push_back(co_await bench::ConnectPhone(port, token));
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < cfg.phones; ++i) {
    asio::co_spawn(ex, RunPhone(*phones[i], cfg, results[i]),
                   [&r = results[i]](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       r.failure = ex.what();
                     }
                   });
  }
}

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet flags("serve_load");
  auto* phones = flags.Int("phones", 8, "phones to connect (tideport admits 8)");
  auto* requests = flags.Int("requests", 2000, "list requests per phone");
  auto* inflight = flags.Int("inflight", 4, "most requests in flight per phone");
  auto* warmup = flags.Int("warmup", 100, "first replies per phone left out of the figures");
  auto* timeout = flags.Int("timeout", 120, "seconds before the run is abandoned");
  auto* tideport = flags.String("tideport", bench::TideportPath(), "the tideport program");
  auto* appserver = flags.String("appserver", bench::AppServerPath(), "the app-server it runs");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case util::FlagSet::Outcome::kOk:
      break;
    case util::FlagSet::Outcome::kHelp:
      return 0;
    case util::FlagSet::Outcome::kError:
      return 2;
  }
  const Config cfg{static_cast<int>(*phones), static_cast<int>(*requests),
                   std::max(1, static_cast<int>(*inflight)), static_cast<int>(*warmup)};
  if (cfg.phones < 1 || cfg.requests < 1 || cfg.warmup < 0 || cfg.warmup >= cfg.requests) {
    std::fprintf(stderr, "serve_load: need phones >= 1 and 0 <= warmup < requests\n");
    return 2;
  }

  const std::string token = util::NewToken();
  ::setenv("TIDELINK_BRIDGE_TOKEN", token.c_str(), 1);  // kept off the command line
  ::unsetenv("BENCH_FLOOD_EVENTS");
  const int port = bench::FreePort();

  std::vector<PhoneResult> results(cfg.phones);
  std::string setup_error;
  {
    bench::ServerProcess server(
        *tideport, {"-codex", *appserver, "serve", "-addr", fmt::format("127.0.0.1:{}", port)},
        std::chrono::seconds(15));
    asio::io_context ioc;
    std::vector<std::unique_ptr<bench::WsStream>> ws;  // closed before ioc goes
    asio::co_spawn(ioc, RunAll(port, token, cfg, results, ws), [&](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        setup_error = ex.what();
      }
    });
    ioc.run_for(std::chrono::seconds(*timeout));
    if (!setup_error.empty()) {
      std::fprintf(stderr, "serve_load: connecting phones: %s\n%s", setup_error.c_str(),
                   server.StderrTail().c_str());
      return 1;
    }
  }

  // The steady window: from the last phone's end of warm-up to the first phone's last reply.
  std::int64_t win_begin = 0, win_end = INT64_MAX;
  std::vector<std::int64_t> latency;
  int errors = 0, malformed = 0, failed = 0;
  std::size_t replies = 0;
  for (auto& r : results) {
    if (!r.done) {
      ++failed;
      std::fprintf(stderr, "serve_load: a phone did not finish (%zu replies): %s\n",
                   r.reply_at.size(), r.failure.empty() ? "timed out" : r.failure.c_str());
      continue;
    }
    win_begin = std::max(win_begin, r.reply_at[cfg.warmup]);
    win_end = std::min(win_end, r.reply_at.back());
    latency.insert(latency.end(), r.latency_ns.begin(), r.latency_ns.end());
    errors += r.errors;
    malformed += r.malformed;
    replies += r.reply_at.size();
  }
  if (failed) return 1;
  std::size_t in_window = 0;
  for (auto& r : results)
    for (auto t : r.reply_at) in_window += (t > win_begin && t <= win_end);
  const double secs = static_cast<double>(win_end - win_begin) / 1e9;
  const double rate = secs > 0 ? static_cast<double>(in_window) / secs : 0;

  auto p = bench::Summarize(latency);
  fmt::print("serve_load: {} phones x {} list requests, at most {} in flight per phone\n",
             cfg.phones, cfg.requests, cfg.inflight);
  fmt::print("  replies      {} ({} errors, {} malformed)\n", replies, errors, malformed);
  fmt::print("  steady       {} replies in {:.3f} s (all phones past their first {} replies)\n",
             in_window, secs, cfg.warmup);
  fmt::print("  throughput   {:.0f} list round trips/s = {:.0f} messages/s (requests + replies)\n",
             rate, 2 * rate);
  fmt::print("  latency us   {}  ({} samples)\n", bench::FormatPercentiles(p), p.count);
  return errors || malformed ? 1 : 0;
}
