// events_fanout: app-server notifications fanned out to phones, tideport against a yardstick.
//
// The bench app-server floods item/agentMessage/delta notifications, each stamped with the
// CLOCK_MONOTONIC time right before the write that carries it. Phones connected to the server
// under test time each {"type":"event"} frame on arrival (same clock, same machine). Both servers
// are run in turn with the same app-server settings (so the same frame bytes) and the same phone
// code: first `tideport serve`, then bench_broadcast, a minimal Beast broadcast server. The flood
// starts once every phone is connected: phone 0 sends {"type":"read","threadId":"bench-flood"}
// and the app-server starts when that thread/read reaches it. The first deltas of each flood are
// a warm-up, left out of every figure.
//
// Two floods: a saturated one, offered faster than 8 phones can take (throughput: what each
// server delivers while its bounded queues drop the rest), and a paced one well below that
// (latency: child write to phone receive without standing queues).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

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
  int phones;
  long long events, warmup, block, rate, idle_ms, timeout_s;
};

struct PhoneResult {
  std::vector<std::int64_t> latency_ns;    // measured deltas only
  long long warm = 0;                      // warm-up deltas received
  long long received = 0;                  // measured deltas received
  long long out_of_order = 0;              // deltas whose sequence number did not grow
  long long malformed = 0;                 // event frames without a readable stamp
  std::int64_t first_at = 0, last_at = 0;  // arrival of the first and last measured delta
  std::string failure;
};

struct ServerRun {
  std::string name;
  std::vector<PhoneResult> phones;
  std::string error;  // set when the run could not be made
  long long received = 0, lost = 0, out_of_order = 0, malformed = 0;
  double events_per_s = 0, min_phone_rate = 0, max_phone_rate = 0;
  bench::Percentiles latency;
};

// Reads "<8-digit seq> <20-digit ns>" from the delta of an event frame.
bool ParseStamp(std::string_view frame, long long& seq, std::int64_t& ns) {
  constexpr std::string_view kKey = R"("delta":")";
  auto p = frame.find(kKey);
  if (p == std::string_view::npos || frame.size() < p + kKey.size() + 29) return false;
  const char* s = frame.data() + p + kKey.size();
  seq = 0;
  ns = 0;
  for (int i = 0; i < 8; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    seq = seq * 10 + (s[i] - '0');
  }
  if (s[8] != ' ') return false;
  for (int i = 9; i < 29; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    ns = ns * 10 + (s[i] - '0');
  }
  return true;
}

struct Progress {
  std::int64_t last_frame_at = 0;
  int complete = 0;  // phones that have seen the last delta
};

asio::awaitable<void> Receive(bench::WsStream& ws, Config cfg, PhoneResult& r, Progress& prog) {
  const long long last_seq = cfg.warmup + cfg.events - 1;
  long long prev = -1;
  beast::flat_buffer buf;
  for (;;) {
    co_await ws.async_read(buf, asio::use_awaitable);
    const std::int64_t now = MonotonicNs();
    prog.last_frame_at = now;
    std::string_view frame(static_cast<const char*>(buf.cdata().data()), buf.size());
    long long seq;
    std::int64_t stamp;
    if (frame.starts_with(R"({"type":"event")")) {
      if (!ParseStamp(frame, seq, stamp)) {
        ++r.malformed;
      } else {
        if (seq <= prev) ++r.out_of_order;
        prev = seq;
        if (seq < cfg.warmup) {
          ++r.warm;
        } else {
          if (r.received++ == 0) r.first_at = now;
          r.last_at = now;
          r.latency_ns.push_back(now - stamp);
        }
      }
    }
    buf.consume(buf.size());
    if (prev == last_seq) break;
  }
  ++prog.complete;
}

// Connects the phones, starts the flood, and waits until every phone has the last delta or
// nothing has arrived for idle_ms; then closes the phones.
asio::awaitable<void> Drive(int port, std::string token, Config cfg,
                            std::vector<std::unique_ptr<bench::WsStream>>& ws,
                            std::vector<PhoneResult>& results, Progress& prog) {
  for (int i = 0; i < cfg.phones; ++i) ws.push_back(co_await bench::ConnectPhone(port, token));
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < cfg.phones; ++i) {
    asio::co_spawn(ex, Receive(*ws[i], cfg, results[i], prog),
                   [&r = results[i]](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       r.failure = ex.what();
                     }
                   });
  }
  co_await ws[0]->async_write(
      asio::buffer(std::string_view(R"({"type":"read","threadId":"bench-flood"})")),
      asio::use_awaitable);
  prog.last_frame_at = MonotonicNs();
  asio::steady_timer tick(ex);
  while (prog.complete < cfg.phones &&
         MonotonicNs() - prog.last_frame_at < cfg.idle_ms * 1'000'000) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
  }
  for (auto& w : ws) beast::get_lowest_layer(*w).close();
}

ServerRun Measure(std::string name, const std::string& program, std::vector<std::string> args,
                  const std::string& token, const Config& cfg) {
  ServerRun run{std::move(name), std::vector<PhoneResult>(cfg.phones)};
  const int port = bench::FreePort();
  args.push_back("-addr");
  args.push_back(fmt::format("127.0.0.1:{}", port));
  try {
    bench::ServerProcess server(program, args, std::chrono::seconds(15));
    asio::io_context ioc;
    Progress prog;
    std::vector<std::unique_ptr<bench::WsStream>> ws;  // closed before ioc goes
    asio::co_spawn(ioc, Drive(port, token, cfg, ws, run.phones, prog), [&](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        run.error = ex.what();
      }
    });
    ioc.run_for(std::chrono::seconds(cfg.timeout_s));
    if (!ioc.stopped() && run.error.empty()) run.error = "timed out";
    if (!run.error.empty()) run.error += "\n" + server.StderrTail();
  } catch (const std::exception& e) {
    run.error = e.what();
  }

  std::vector<std::int64_t> all;
  std::int64_t first = INT64_MAX, last = 0;
  run.min_phone_rate = 1e300;
  for (auto& p : run.phones) {
    run.received += p.received;
    run.lost += cfg.events - p.received;
    run.out_of_order += p.out_of_order;
    run.malformed += p.malformed;
    all.insert(all.end(), p.latency_ns.begin(), p.latency_ns.end());
    double rate = p.received > 1 ? static_cast<double>(p.received) * 1e9 /
                                       static_cast<double>(p.last_at - p.first_at)
                                 : 0;
    run.min_phone_rate = std::min(run.min_phone_rate, rate);
    run.max_phone_rate = std::max(run.max_phone_rate, rate);
    if (p.received) {
      first = std::min(first, p.first_at);
      last = std::max(last, p.last_at);
    }
  }
  if (last > first)
    run.events_per_s = static_cast<double>(run.received) * 1e9 / static_cast<double>(last - first);
  run.latency = bench::Summarize(all);
  return run;
}

void PrintRun(const ServerRun& r, const Config& cfg) {
  fmt::print("  {}\n", r.name);
  if (!r.error.empty()) fmt::print("    error: {}\n", r.error);
  fmt::print("    delivered  {} of {} ({} lost, {} out of order, {} malformed)\n", r.received,
             cfg.events * cfg.phones, r.lost, r.out_of_order, r.malformed);
  fmt::print("    events/s   {:.0f} total; per phone {:.0f} .. {:.0f}\n", r.events_per_s,
             r.min_phone_rate, r.max_phone_rate);
  fmt::print("    latency us {}\n", bench::FormatPercentiles(r.latency));
}

// One flood, both servers: the delivered figures of each.
struct Phase {
  std::string title;
  ServerRun tideport, yardstick;
};

Phase RunPhase(std::string title, const Config& cfg, const std::string& tideport,
               const std::string& yardstick, const std::string& appserver,
               const std::string& token) {
  ::setenv("BENCH_FLOOD_EVENTS", std::to_string(cfg.warmup + cfg.events).c_str(), 1);
  ::setenv("BENCH_FLOOD_BLOCK", std::to_string(cfg.block).c_str(), 1);
  ::setenv("BENCH_FLOOD_RATE", std::to_string(cfg.rate).c_str(), 1);
  Phase ph{std::move(title)};
  ph.tideport = Measure("tideport serve", tideport, {"-codex", appserver, "serve"}, token, cfg);
  ph.yardstick =
      Measure("yardstick (bench_broadcast)", yardstick, {"-codex", appserver}, token, cfg);
  fmt::print("{}: {} phones, {} deltas after {} warm-up, {} per write, {}\n", ph.title, cfg.phones,
             cfg.events, cfg.warmup, cfg.block,
             cfg.rate > 0 ? fmt::format("paced at {} deltas/s", cfg.rate) : "unpaced");
  PrintRun(ph.tideport, cfg);
  PrintRun(ph.yardstick, cfg);
  return ph;
}

bool Delivered(const Phase& ph) {
  if (ph.tideport.received > 0 && ph.yardstick.received > 0) return true;
  fmt::print("  {}: {} delivered no events\n", ph.title,
             ph.tideport.received == 0 ? ph.tideport.name : ph.yardstick.name);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet flags("events_fanout");
  auto* phones = flags.Int("phones", 8, "phones to connect (tideport admits 8)");
  auto* sat_events = flags.Int("events", 100000, "measured deltas of the saturated flood");
  auto* sat_warmup = flags.Int("warmup", 10000, "deltas sent first and left out (saturated)");
  auto* sat_rate = flags.Int("sat-rate", 100000, "deltas/s of the saturated flood (0: unpaced)");
  auto* sat_block = flags.Int("block", 64, "deltas per app-server write (saturated)");
  auto* paced_events = flags.Int("paced-events", 8000, "measured deltas of the paced flood");
  auto* paced_warmup = flags.Int("paced-warmup", 1000, "deltas left out (paced)");
  auto* paced_rate = flags.Int("rate", 4000, "deltas/s of the paced flood (0: skip it)");
  auto* paced_block = flags.Int("paced-block", 1, "deltas per app-server write (paced)");
  auto* idle = flags.Int("idle-ms", 1000, "end a flood when no frame has arrived for this long");
  auto* timeout = flags.Int("timeout", 120, "seconds before a flood is abandoned");
  auto* tideport = flags.String("tideport", bench::TideportPath(), "the tideport program");
  auto* yardstick = flags.String("yardstick", bench::BroadcastPath(), "the broadcast yardstick");
  auto* appserver = flags.String("appserver", bench::AppServerPath(), "the app-server both run");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case util::FlagSet::Outcome::kOk:
      break;
    case util::FlagSet::Outcome::kHelp:
      return 0;
    case util::FlagSet::Outcome::kError:
      return 2;
  }
  const int n = static_cast<int>(*phones);
  const Config sat{n,         *sat_events, *sat_warmup, std::max<long long>(1, *sat_block),
                   *sat_rate, *idle,       *timeout};
  const Config paced{
      n,           *paced_events, *paced_warmup, std::max<long long>(1, *paced_block),
      *paced_rate, *idle,         *timeout};
  for (const Config& c : {sat, paced}) {
    if (c.phones < 1 || c.events < 2 || c.warmup < 0 || c.rate < 0 ||
        c.warmup + c.events > 99'999'999) {
      std::fprintf(stderr, "events_fanout: need phones >= 1, events >= 2, warmup >= 0\n");
      return 2;
    }
  }

  const std::string token = util::NewToken();
  ::setenv("TIDELINK_BRIDGE_TOKEN", token.c_str(), 1);  // kept off the command line
  ::setenv("BENCH_FLOOD_TRIGGER", "thread/read", 1);
  ::setenv("BENCH_FLOOD_DELAY_MS", "100", 1);

  Phase s = RunPhase("saturated (throughput)", sat, *tideport, *yardstick, *appserver, token);
  bool ok = Delivered(s);
  std::optional<Phase> p;
  if (paced.rate > 0) {
    p = RunPhase("paced (latency)", paced, *tideport, *yardstick, *appserver, token);
    ok = Delivered(*p) && ok;
  }
  if (!ok) return 1;

  auto ratios = [](const Phase& ph) {
    return std::pair{ph.tideport.events_per_s / ph.yardstick.events_per_s,
                     ph.tideport.latency.p50_us / ph.yardstick.latency.p50_us};
  };
  auto [thr, sat_lat] = ratios(s);
  fmt::print("ratios tideport/yardstick\n");
  fmt::print("  throughput, saturated  {:.2f}  (target >= 0.5: {})\n", thr,
             thr >= 0.5 ? "met" : "MISSED");
  fmt::print("  p50 latency, saturated {:.2f}  (queueing in full queues; for reference)\n",
             sat_lat);
  if (p) {
    auto [paced_thr, lat] = ratios(*p);
    fmt::print("  p50 latency, paced     {:.2f}  (target <= 2: {})\n", lat,
               lat <= 2 ? "met" : "MISSED");
    fmt::print("  throughput, paced      {:.2f}  (both should carry the offered rate)\n",
               paced_thr);
  }
  bool errors = !s.tideport.error.empty() || !s.yardstick.error.empty() ||
                (p && (!p->tideport.error.empty() || !p->yardstick.error.empty()));
  return errors ? 1 : 0;
}
