// Reading a large thread: cutting a ~20 MB thread/read result to its last turns and summarising
// what is sent, against a plain memcpy of the same bytes measured in the same run.
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bridge/thread_doc.h"

namespace {

using tidelink::bridge::readThread;
using tidelink::bridge::tailThread;
using tidelink::bridge::threadStats;

// Deterministic text of about n bytes with JSON escapes (\n, \", \\, \t), escaped and raw
// non-ASCII (é, emoji as a surrogate pair) mixed into shell-like output lines.
std::string Text(std::size_t n, unsigned seed) {
  static const char* kLines[] = {
      R"(drwxr-xr-x  5 dev dev  4096 Mar  3 10:12 src\n)",
      R"(error[E0308]: mismatched types: expected \"u32\", found \"i64\"\n)",
      R"(    at Object.<anonymous> (C:\\work\\app\\index.js:12:5)\n)",
      R"(caf\u00e9 na\u00efve r\u00e9sum\u00e9 \ud83d\ude80 déjà vu — ok\n)",
      R"(test result: ok. 42 passed; 0 failed; 0 ignored\t(0.53s)\n)",
      R"({\"level\":\"info\",\"msg\":\"listening\",\"port\":8080}\n)",
  };
  std::string s;
  unsigned x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += kLines[(x >> 16) % 6];
  }
  return s;
}

// A thread/read result of `turns` turns, each with a user message, reasoning, a command with
// multi-KB output, a file change and an agent reply.
std::string ThreadDocument(int turns) {
  std::string d = R"({"thread":{"id":"019a2c7e-5b1f-7d2e-9f3a-0c4b5d6e7f80","preview":"fix the )"
                  R"(build","modelProvider":"openai","createdAt":1761900000,"updatedAt":)"
                  R"(1761990000,"path":"/home/dev/.codex/sessions/rollout.jsonl","cwd":)"
                  R"("/home/dev/work","cliVersion":"0.50.0","source":"vscode","turns":[)";
  for (int t = 0; t < turns; ++t) {
    const auto u = static_cast<unsigned>(t);
    if (t > 0) d += ',';
    d += fmt::format(
        R"({{"id":"turn-{0}","status":"completed","error":null,"items":[)"
        R"({{"type":"userMessage","id":"item-{0}-0","content":[{{"type":"text","text":"{1}"}}]}},)"
        R"({{"type":"reasoning","id":"item-{0}-1","summary":["{2}"],"content":[]}},)"
        R"({{"type":"commandExecution","id":"item-{0}-2","command":"bash -lc 'cargo test'",)"
        R"("cwd":"/home/dev/work","processId":"{0}","status":"completed","commandActions":[],)"
        R"("aggregatedOutput":"{3}","exitCode":0,"durationMs":{4}}},)"
        R"({{"type":"fileChange","id":"item-{0}-3","status":"completed","changes":[)"
        R"({{"path":"/home/dev/work/src/lib.rs","kind":{{"type":"update","move_path":null}},)"
        R"("diff":"{5}"}}]}},)"
        R"({{"type":"agentMessage","id":"item-{0}-4","text":"{6}"}}]}})",
        t, Text(200, u), Text(400, u + 1), Text(6500, u + 2), 1000 + t * 7, Text(1500, u + 3),
        Text(900, u + 4));
  }
  d += "]}}";
  return d;
}

const std::string& Doc() {
  static const std::string doc = ThreadDocument(2000);
  return doc;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& doc = Doc();
  std::vector<char> dst(doc.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), doc.data(), doc.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Memcpy);

// The read path: tailThread(limit 5), then threadStats of what is sent.
void BM_TailThenStats(benchmark::State& state) {
  const std::string& doc = Doc();
  for (auto _ : state) {
    auto tail = tailThread(doc, 5);
    auto stats = threadStats(tail.doc);
    benchmark::DoNotOptimize(tail);
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_TailThenStats);

// The same through readThread, and its worst case: nothing cut, one pass for both.
void BM_ReadThread(benchmark::State& state) {
  const std::string& doc = Doc();
  const int64_t limit = state.range(0);
  for (auto _ : state) {
    auto r = readThread(doc, limit);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ReadThread)->Arg(5)->Arg(0);

// Keeps the time per iteration of every run to print ratios at the end: real time, and CPU time,
// which is steadier on a machine shared with other work.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration)
        ns_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
  }
  void PrintRatios() const {
    const auto base = ns_.find("BM_Memcpy");
    if (base == ns_.end()) return;
    fmt::print("\ndocument: {:.1f} MB\n", static_cast<double>(Doc().size()) / 1e6);
    for (const auto& [name, t] : ns_)
      if (name != base->first)
        fmt::print("{:<24} {:5.2f}x memcpy (real time), {:5.2f}x (CPU time)\n", name,
                   t.first / base->second.first, t.second / base->second.second);
  }

 private:
  std::map<std::string, std::pair<double, double>> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto check = readThread(Doc(), 5);
  if (!check.tail.cut || check.tail.total != 2000 || check.stats.turns != 5) {
    fmt::print(stderr, "generated document is not a valid 2000-turn thread\n");
    return 1;
  }
  fmt::print("summary of the cut document: {}\n", check.stats.summary);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
