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
//
// With -e2ee (the default) tideport also runs a second time with encryption on, in a fresh state
// directory: every phone pairs (a pairing id offered in pending-pairings.json, pair_init, the
// pairing payload opened with the enrollment key from enroll.json) and binds with a sealed
// registerPush before the flood. Its phones time each frame on arrival and keep its bytes; the
// envelopes are opened, with strict sequence numbers, once the flood is over. So during the flood
// a phone does the same small amount of work in both modes and the phones' decryption, which on
// real devices runs on their own processors, takes no CPU from the server under test.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/json.hpp>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "devstore/pending.h"
#include "e2ee/base64.h"
#include "e2ee/codec.h"
#include "e2ee/kdf.h"
#include "e2ee/pairing.h"
#include "harness.h"
#include "util/flags.h"
#include "util/token.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using namespace tidelink;
using bench::MonotonicNs;

namespace {

struct Config {
  int phones;
  long long events, warmup, block, rate, idle_ms, timeout_s;
};

// The phone's side of a paired device: its keys and the next sequence number each way.
struct Device {
  std::string key_id;
  e2ee::Key p2b, b2p;
  std::uint64_t out = 0, in = 0;
};

// Frames kept as they arrived, in chunks of about 1 MiB so that keeping one never moves the
// others.
class FrameLog {
 public:
  void Keep(std::string_view frame, std::int64_t at) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < frame.size()) {
      chunks_.emplace_back().reserve(std::max<std::size_t>(kChunk, frame.size()));
    }
    std::string& c = chunks_.back();
    entries_.push_back({chunks_.size() - 1, c.size(), frame.size(), at});
    c.append(frame);
  }
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& e : entries_)
      fn(std::string_view(chunks_[e.chunk].data() + e.off, e.len), e.at);
  }
  void Clear() {
    chunks_ = {};
    entries_ = {};
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  struct Entry {
    std::size_t chunk, off, len;
    std::int64_t at;
  };
  std::vector<std::string> chunks_;
  std::vector<Entry> entries_;
};

struct PhoneResult {
  std::vector<std::int64_t> latency_ns;    // measured deltas only
  long long warm = 0;                      // warm-up deltas received
  long long received = 0;                  // measured deltas received
  long long out_of_order = 0;              // deltas whose sequence number did not grow
  long long malformed = 0;                 // event frames without a readable stamp
  long long frames = 0;                    // every frame received during the flood
  long long unopened = 0;                  // envelopes that did not open (encrypted runs)
  std::int64_t first_at = 0, last_at = 0;  // arrival of the first and last measured delta
  std::string failure;
  std::optional<Device> device;  // set when the phone is paired: it keeps frames to open later
  FrameLog kept;
};

// An encrypted run: the server's state directory and its enrollment public key.
struct Sealing {
  std::string dir;
  std::string enroll_pub;
};

struct ServerRun {
  std::string name;
  std::vector<PhoneResult> phones;
  std::string error;  // set when the run could not be made
  long long received = 0, lost = 0, out_of_order = 0, malformed = 0, unopened = 0, frames = 0;
  double events_per_s = 0, min_phone_rate = 0, max_phone_rate = 0;
  bench::Percentiles latency;
  // CPU seconds during the flood: the server process, and this program's phones (one thread),
  // against the flood's wall time.
  double server_cpu_s = -1, phones_cpu_s = 0, wall_s = 0;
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

// Counts one plain frame that arrived at `at`; prev is the last delta sequence number seen.
void Tally(std::string_view frame, std::int64_t at, const Config& cfg, PhoneResult& r,
           long long& prev) {
  long long seq;
  std::int64_t stamp;
  if (!frame.starts_with(R"({"type":"event")")) return;
  if (!ParseStamp(frame, seq, stamp)) {
    ++r.malformed;
    return;
  }
  if (seq <= prev) ++r.out_of_order;
  prev = seq;
  if (seq < cfg.warmup) {
    ++r.warm;
  } else {
    if (r.received++ == 0) r.first_at = at;
    r.last_at = at;
    r.latency_ns.push_back(at - stamp);
  }
}

// A paired phone's frames, opened in the order they came, each with the next sequence number.
void OpenKept(const Config& cfg, PhoneResult& r) {
  Device& d = *r.device;
  long long prev = -1;
  r.kept.ForEach([&](std::string_view raw, std::int64_t at) {
    auto env = e2ee::DecodeEnvelope(raw);
    util::Result<std::string> plain =
        env ? e2ee::Open(d.b2p, d.key_id, e2ee::kBridgeToPhone, d.in, env.value())
            : util::Result<std::string>(env.error());
    ++d.in;
    if (!plain) {
      if (r.unopened++ == 0)
        r.failure = fmt::format("frame {}: {}", d.in - 1, plain.error().message);
      return;
    }
    Tally(plain.value(), at, cfg, r, prev);
  });
  r.kept.Clear();
}

// Plain phones count each frame as it comes and stop at the last delta. Paired phones keep their
// frames to open after the flood, so they read until the connection is closed.
asio::awaitable<void> Receive(bench::WsStream& ws, Config cfg, PhoneResult& r, Progress& prog) {
  const long long last_seq = cfg.warmup + cfg.events - 1;
  long long prev = -1;
  beast::flat_buffer buf;
  for (;;) {
    co_await ws.async_read(buf, asio::use_awaitable);
    const std::int64_t now = MonotonicNs();
    prog.last_frame_at = now;
    ++r.frames;
    std::string_view frame(static_cast<const char*>(buf.cdata().data()), buf.size());
    if (r.device) {
      r.kept.Keep(frame, now);
    } else {
      Tally(frame, now, cfg, r, prev);
    }
    buf.consume(buf.size());
    if (prev == last_seq) break;
  }
  ++prog.complete;
}

std::string ReadMessage(const beast::flat_buffer& buf) {
  return beast::buffers_to_string(buf.cdata());
}

std::string SealFrom(Device& d, std::string_view plain) {
  auto env = e2ee::SealToJson(d.p2b, d.key_id, e2ee::kPhoneToBridge, d.out, plain);
  if (!env) throw std::runtime_error(env.error().message);
  ++d.out;
  return std::move(env.value());
}

std::string OpenTo(Device& d, std::string_view frame) {
  auto env = e2ee::DecodeEnvelope(frame);
  if (!env) throw std::runtime_error(env.error().message);
  auto plain = e2ee::Open(d.b2p, d.key_id, e2ee::kBridgeToPhone, d.in, env.value());
  if (!plain) throw std::runtime_error(plain.error().message);
  ++d.in;
  return std::move(plain.value());
}

// Pairs phone i through a pairing id offered in the server's pending-pairings.json, then binds
// its connection with a sealed registerPush and waits for the sealed answer. Throws on failure.
asio::awaitable<Device> PairAndBind(bench::WsStream& ws, Sealing s, int i) {
  devstore::PendingStore pending(s.dir + "/pending-pairings.json");
  const std::string id = fmt::format("bench-{}-{}", i, util::NewToken().substr(0, 12));
  auto offered = pending.AddPending(id, std::chrono::minutes(10), std::chrono::system_clock::now());
  if (!offered) throw std::runtime_error(offered.error().message);
  auto kp = e2ee::NewBoxKeyPair();
  const std::string pub = e2ee::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(kp.pub.data()), kp.pub.size()));
  // Built outside the co_await: GCC 12 cannot keep brace-initialised temporaries holding string
  // literals in a coroutine frame.
  const std::string init =
      json::serialize(json::object{{"type", "pair_init"},
                                   {"pairingId", id},
                                   {"devicePub", pub},
                                   {"name", fmt::format("bench phone {}", i)}});
  co_await ws.async_write(asio::buffer(init), asio::use_awaitable);
  beast::flat_buffer buf;
  co_await ws.async_read(buf, asio::use_awaitable);
  const std::string reply = ReadMessage(buf);
  json::value v = json::parse(reply);
  const json::object* o = v.if_object();
  const json::value* type = o ? o->if_contains("type") : nullptr;
  const json::value* sealed_text = o ? o->if_contains("sealed") : nullptr;
  if (!type || *type != "pair_result" || !sealed_text || !sealed_text->is_string()) {
    throw std::runtime_error("pairing refused: " + reply);
  }
  std::string sealed;
  if (!e2ee::Base64Decode(sealed_text->as_string(), sealed)) {
    throw std::runtime_error("pair_result: sealed is not Base64");
  }
  auto enroll = e2ee::DecodePublicKey(s.enroll_pub);
  if (!enroll) throw std::runtime_error("enroll.json: pub is not a public key");
  auto payload = e2ee::OpenPairing(sealed, *enroll, kp.sec);
  if (!payload) throw std::runtime_error(payload.error().message);
  auto psk = e2ee::KeyFromBase64(payload->psk);
  if (!psk) throw std::runtime_error(psk.error().message);
  auto keys = e2ee::DeriveKeys(psk.value(), payload->key_id);
  if (!keys) throw std::runtime_error(keys.error().message);
  Device d;
  d.key_id = payload->key_id;
  d.p2b = keys->p2b;
  d.b2p = keys->b2p;

  const std::string bind =
      SealFrom(d, fmt::format(R"({{"type":"registerPush","pushToken":"bench-{}"}})", i));
  co_await ws.async_write(asio::buffer(bind), asio::use_awaitable);
  buf.consume(buf.size());
  co_await ws.async_read(buf, asio::use_awaitable);
  const std::string answer = OpenTo(d, ReadMessage(buf));
  if (answer.find(R"("pushRegistered")") == std::string::npos) {
    throw std::runtime_error("binding: unexpected answer " + answer);
  }
  co_return d;
}

// Connects the phones, starts the flood, and waits until every phone has the last delta or
// nothing has arrived for idle_ms; then closes the phones.
asio::awaitable<void> Drive(int port, std::string token, Config cfg, std::optional<Sealing> sealing,
                            std::vector<std::unique_ptr<bench::WsStream>>& ws,
                            std::vector<PhoneResult>& results, Progress& prog) {
  for (int i = 0; i < cfg.phones; ++i) {
    ws.push_back(co_await bench::ConnectPhone(port, token));
    if (sealing) results[i].device = co_await PairAndBind(*ws.back(), *sealing, i);
  }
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
  std::string trigger = R"({"type":"read","threadId":"bench-flood"})";
  if (sealing) trigger = SealFrom(*results[0].device, trigger);
  co_await ws[0]->async_write(asio::buffer(trigger), asio::use_awaitable);
  prog.last_frame_at = MonotonicNs();
  asio::steady_timer tick(ex);
  while (prog.complete < cfg.phones &&
         MonotonicNs() - prog.last_frame_at < cfg.idle_ms * 1'000'000) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
  }
  for (auto& w : ws) beast::get_lowest_layer(*w).close();
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The "pub" member of the server's enroll.json.
std::string EnrollPub(const std::string& dir) {
  std::ifstream in(dir + "/enroll.json");
  std::stringstream text;
  text << in.rdbuf();
  json::value v = json::parse(text.str());
  return std::string(v.at("pub").as_string());
}

// Encryption settings for the child started in its scope; the variables are removed again once
// it has started (the child keeps its copy).
struct E2EEEnv {
  explicit E2EEEnv(const std::string& dir) {
    ::setenv("TIDELINK_E2EE", "1", 1);
    ::setenv("TIDELINK_E2EE_DIR", dir.c_str(), 1);
  }
  ~E2EEEnv() {
    ::unsetenv("TIDELINK_E2EE");
    ::unsetenv("TIDELINK_E2EE_DIR");
  }
};

// Runs one flood against program. With state_root set the server runs encrypted in a fresh
// state directory made there (and removed after the run), and the phones pair first.
ServerRun Measure(std::string name, const std::string& program, std::vector<std::string> args,
                  const std::string& token, const Config& cfg,
                  const std::string* state_root = nullptr) {
  ServerRun run{std::move(name), std::vector<PhoneResult>(cfg.phones)};
  const int port = bench::FreePort();
  args.push_back("-addr");
  args.push_back(fmt::format("127.0.0.1:{}", port));
  std::optional<Sealing> sealing;
  try {
    if (state_root) {
      std::string dir = *state_root + "/e2ee-state-XXXXXX";
      if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp " + dir + " failed");
      sealing = Sealing{dir, ""};
    }
    std::optional<bench::ServerProcess> server;
    {
      std::optional<E2EEEnv> env;
      if (sealing) env.emplace(sealing->dir);
      server.emplace(program, args, std::chrono::seconds(15));
    }
    if (sealing) sealing->enroll_pub = EnrollPub(sealing->dir);
    asio::io_context ioc;
    Progress prog;
    std::vector<std::unique_ptr<bench::WsStream>> ws;  // closed before ioc goes
    asio::co_spawn(ioc, Drive(port, token, cfg, sealing, ws, run.phones, prog),
                   [&](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       run.error = ex.what();
                     }
                   });
    const double server_cpu0 = server->CpuSeconds(), phones_cpu0 = ThreadCpuSeconds();
    const std::int64_t wall0 = MonotonicNs();
    ioc.run_for(std::chrono::seconds(cfg.timeout_s));
    const double server_cpu1 = server->CpuSeconds();
    run.phones_cpu_s = ThreadCpuSeconds() - phones_cpu0;
    run.wall_s = static_cast<double>(MonotonicNs() - wall0) / 1e9;
    if (server_cpu0 >= 0 && server_cpu1 >= 0) run.server_cpu_s = server_cpu1 - server_cpu0;
    if (!ioc.stopped() && run.error.empty()) run.error = "timed out";
    if (!run.error.empty()) run.error += "\n" + server->StderrTail();
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  if (sealing) {
    std::error_code ec;
    std::filesystem::remove_all(sealing->dir, ec);  // it holds the paired devices' keys
  }
  for (auto& p : run.phones) {
    if (p.device) OpenKept(cfg, p);
  }

  std::vector<std::int64_t> all;
  std::int64_t first = INT64_MAX, last = 0;
  run.min_phone_rate = 1e300;
  for (auto& p : run.phones) {
    run.received += p.received;
    run.lost += cfg.events - p.received;
    run.out_of_order += p.out_of_order;
    run.malformed += p.malformed;
    run.unopened += p.unopened;
    run.frames += p.frames;
    if (p.unopened && run.error.empty()) run.error = "a phone could not open a frame: " + p.failure;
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
  fmt::print("    delivered  {} of {} ({} lost, {} out of order, {} malformed{})\n", r.received,
             cfg.events * cfg.phones, r.lost, r.out_of_order, r.malformed,
             r.phones.empty() || !r.phones[0].device
                 ? std::string()
                 : fmt::format(", {} envelopes not opened", r.unopened));
  fmt::print("    events/s   {:.0f} total; per phone {:.0f} .. {:.0f}\n", r.events_per_s,
             r.min_phone_rate, r.max_phone_rate);
  fmt::print("    latency us {}\n", bench::FormatPercentiles(r.latency));
  if (r.wall_s > 0) {
    fmt::print(
        "    cpu s      server {} ; phones {:.2f} ; of {:.2f} wall\n",
        r.server_cpu_s < 0
            ? std::string("?")
            : fmt::format("{:.2f} ({:.2f} us per frame sent)", r.server_cpu_s,
                          r.frames ? r.server_cpu_s * 1e6 / static_cast<double>(r.frames) : 0.0),
        r.phones_cpu_s, r.wall_s);
  }
}

// One flood, both servers: the delivered figures of each.
struct Phase {
  std::string title;
  ServerRun tideport, yardstick;
  std::optional<ServerRun> encrypted;  // tideport with encryption on
};

// state_root: where the encrypted run makes its state directory; null skips that run.
Phase RunPhase(std::string title, const Config& cfg, const std::string& tideport,
               const std::string& yardstick, const std::string& appserver, const std::string& token,
               const std::string* state_root) {
  ::setenv("BENCH_FLOOD_EVENTS", std::to_string(cfg.warmup + cfg.events).c_str(), 1);
  ::setenv("BENCH_FLOOD_BLOCK", std::to_string(cfg.block).c_str(), 1);
  ::setenv("BENCH_FLOOD_RATE", std::to_string(cfg.rate).c_str(), 1);
  Phase ph{std::move(title)};
  ph.tideport = Measure("tideport serve", tideport, {"-codex", appserver, "serve"}, token, cfg);
  if (state_root) {
    ph.encrypted = Measure("tideport serve, encrypted", tideport, {"-codex", appserver, "serve"},
                           token, cfg, state_root);
  }
  ph.yardstick =
      Measure("yardstick (bench_broadcast)", yardstick, {"-codex", appserver}, token, cfg);
  fmt::print("{}: {} phones, {} deltas after {} warm-up, {} per write, {}\n", ph.title, cfg.phones,
             cfg.events, cfg.warmup, cfg.block,
             cfg.rate > 0 ? fmt::format("paced at {} deltas/s", cfg.rate) : "unpaced");
  PrintRun(ph.tideport, cfg);
  if (ph.encrypted) PrintRun(*ph.encrypted, cfg);
  PrintRun(ph.yardstick, cfg);
  return ph;
}

bool Delivered(const Phase& ph) {
  bool ok = true;
  for (const ServerRun* r :
       {&ph.tideport, &ph.yardstick, ph.encrypted ? &*ph.encrypted : nullptr}) {
    if (r == nullptr || r->received > 0) continue;
    fmt::print("  {}: {} delivered no events\n", ph.title, r->name);
    ok = false;
  }
  return ok;
}

bool Failed(const Phase& ph) {
  return !ph.tideport.error.empty() || !ph.yardstick.error.empty() ||
         (ph.encrypted && !ph.encrypted->error.empty());
}

// Encrypted against plain tideport in one flood: throughput and latency side by side.
void PrintEncryptedRatios(const char* flood, const Phase& ph, double target) {
  const ServerRun& e = *ph.encrypted;
  const ServerRun& p = ph.tideport;
  const double thr = e.events_per_s / p.events_per_s;
  fmt::print("  {:<10} events/s  {:.0f} encrypted, {:.0f} plain: {:.2f}", flood, e.events_per_s,
             p.events_per_s, thr);
  if (target > 0) {
    fmt::print("  (target >= {}: {})", target, thr >= target ? "met" : "MISSED");
  }
  fmt::print(
      "\n  {:<10} latency us p50 {:.1f} encrypted, {:.1f} plain ({:.2f}); p99 {:.1f}, "
      "{:.1f} ({:.2f})\n",
      "", e.latency.p50_us, p.latency.p50_us, e.latency.p50_us / p.latency.p50_us, e.latency.p99_us,
      p.latency.p99_us, e.latency.p99_us / p.latency.p99_us);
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
  auto* e2ee = flags.Bool("e2ee", true, "also run tideport encrypted (phones pair and bind first)");
  auto* state_root = flags.String("state-root", bench::StateRoot(),
                                  "where the encrypted run makes its fresh state directory");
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

  const std::string* enc_root = *e2ee ? state_root : nullptr;
  Phase s =
      RunPhase("saturated (throughput)", sat, *tideport, *yardstick, *appserver, token, enc_root);
  bool ok = Delivered(s);
  std::optional<Phase> p;
  if (paced.rate > 0) {
    p = RunPhase("paced (latency)", paced, *tideport, *yardstick, *appserver, token, enc_root);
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
  if (s.encrypted) {
    fmt::print("ratios tideport encrypted/plain\n");
    PrintEncryptedRatios("saturated", s, 0.75);
    if (p) PrintEncryptedRatios("paced", *p, 0);
  }
  bool errors = Failed(s) || (p && Failed(*p));
  return errors ? 1 : 0;
}
