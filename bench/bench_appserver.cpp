// bench_appserver: a fast stand-in for `codex app-server` for the load benchmarks.
//
// Run as `bench_appserver app-server`. It reads one JSON-RPC object per line on standard input and
// answers at once, one line per answer on standard output:
//   initialize    -> {"userAgent":"bench-appserver/0.1"}
//   thread/list   -> a fixed list of 3 threads ({"archived":true}: an empty list)
//   thread/read   -> an empty thread with the requested id
//   other request -> error -32601
// It ends at the end of its standard input.
//
// On request it floods item/agentMessage/delta notifications, configured by the environment:
//   BENCH_FLOOD_EVENTS     how many deltas (0 or unset: no flood)
//   BENCH_FLOOD_TRIGGER    the method whose first arrival starts the flood (default "initialized")
//   BENCH_FLOOD_DELAY_MS   pause between the trigger and the first delta (default 0)
//   BENCH_FLOOD_BLOCK      deltas per write (default 64)
//   BENCH_FLOOD_RATE       deltas per second, paced block by block (0 or unset: as fast as it can)
// Each delta's text is "<seq> <ns>": the sequence number from 0 (8 digits) and the CLOCK_MONOTONIC
// time in nanoseconds (20 digits) taken right before the write that carries it, so every delta
// line has the same length.
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace json = boost::json;

namespace {

std::mutex g_out_mu;  // whole lines only: answers and flood blocks never interleave

void WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(1, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(0);  // the reader is gone
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Out(std::string_view line) {
  std::lock_guard lk(g_out_mu);
  WriteAll(line);
}

long long EnvInt(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (*end == '\0' && n >= 0) ? n : fallback;
}

std::int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr std::string_view kThreads =
    R"([{"id":"thr_bench_1","name":"Fix the flaky test","preview":"fix the flaky test","cwd":"/home/dev/proj","updatedAt":1735000000,"source":"cli","status":{"type":"idle"}},)"
    R"({"id":"thr_bench_2","name":null,"preview":"add a benchmark for the list path","cwd":"/home/dev/proj","updatedAt":1735000100,"source":"vscode","status":{"type":"idle"}},)"
    R"({"id":"thr_bench_3","name":"Refactor","preview":"split the server","cwd":"/home/dev/other","updatedAt":1735000200,"source":"cli","status":{"type":"notLoaded"}}])";

struct Flood {
  long long events, delay_ms, block, rate;
};

void RunFlood(Flood f) {
  std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
  const std::string_view head =
      R"({"method":"item/agentMessage/delta","params":{"threadId":"thr_bench_1","turnId":"turn_bench","itemId":"msg_bench","delta":")";
  const std::string_view tail = "\"}}\n";
  std::string buf;
  const auto start = std::chrono::steady_clock::now();
  char text[64];
  for (long long seq = 0; seq < f.events;) {
    if (f.rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(seq * 1'000'000'000 / f.rate));
    }
    buf.clear();
    const long long n = std::min(f.block, f.events - seq);
    std::lock_guard lk(g_out_mu);
    const std::int64_t now = MonotonicNs();
    for (long long i = 0; i < n; ++i, ++seq) {
      std::snprintf(text, sizeof text, "%08lld %020lld", seq, static_cast<long long>(now));
      buf.append(head).append(text).append(tail);
    }
    WriteAll(buf);
  }
}

// The answer to one request, without the trailing line feed.
std::string Answer(std::string_view id, std::string_view method, const json::value* params) {
  std::string out = "{\"id\":";
  out.append(id);
  if (method == "initialize") {
    out += R"(,"result":{"userAgent":"bench-appserver/0.1"}})";
  } else if (method == "thread/list") {
    const json::value* archived =
        params && params->is_object() ? params->as_object().if_contains("archived") : nullptr;
    if (archived && archived->is_bool() && archived->as_bool()) {
      out += R"(,"result":{"data":[],"nextCursor":null}})";
    } else {
      out += ",\"result\":{\"data\":";
      out += kThreads;
      out += ",\"nextCursor\":null}}";
    }
  } else if (method == "thread/read") {
    const json::value* tid =
        params && params->is_object() ? params->as_object().if_contains("threadId") : nullptr;
    out += R"(,"result":{"thread":{"id":)";
    out += tid ? json::serialize(*tid) : std::string("null");
    out += R"(,"preview":"","turns":[]}}})";
  } else {
    out += R"(,"error":{"code":-32601,"message":"method not found"}})";
  }
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  const Flood flood{EnvInt("BENCH_FLOOD_EVENTS", 0), EnvInt("BENCH_FLOOD_DELAY_MS", 0),
                    std::max(1LL, EnvInt("BENCH_FLOOD_BLOCK", 64)), EnvInt("BENCH_FLOOD_RATE", 0)};
  const char* trigger_env = std::getenv("BENCH_FLOOD_TRIGGER");
  const std::string trigger = trigger_env && *trigger_env ? trigger_env : "initialized";
  bool flood_started = false;

  std::string line;
  while (std::getline(std::cin, line)) {
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const json::object& o = v.as_object();
    const json::value* m = o.if_contains("method");
    if (!m || !m->is_string()) continue;  // answers to our (never sent) requests
    const std::string_view method = m->as_string();
    if (const json::value* id = o.if_contains("id")) {
      Out(Answer(json::serialize(*id), method, o.if_contains("params")) + "\n");
    }
    if (!flood_started && flood.events > 0 && method == trigger) {
      flood_started = true;
      std::thread(RunFlood, flood).detach();
    }
  }
  return 0;
}
