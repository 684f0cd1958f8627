// tideport: the bridge between phones and the Codex app-server.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "exit.h"
#include "serve.h"
#include "util/flags.h"

namespace {

constexpr const char* kUsage =
    "usage: tideport [-codex PATH] <list|read THREAD_ID|demo-turn|serve [-addr HOST:PORT]|agent "
    "...|reset-token>\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace tidelink;
  // A peer that closes its end of a pipe must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  util::FlagSet flags("tideport");
  // On Linux the Codex CLI is found on PATH.
  std::string* codex = flags.String("codex", "codex", "path to the codex binary");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case util::FlagSet::Outcome::kOk: break;
    case util::FlagSet::Outcome::kHelp: cli::Exit(0);
    case util::FlagSet::Outcome::kError: cli::Exit(2);
  }
  const auto& rest = flags.Args();
  if (rest.empty()) {
    std::fputs(kUsage, stderr);
    cli::Exit(2);
  }
  const std::string& sub = rest[0];
  std::vector<std::string> args(rest.begin() + 1, rest.end());
  if (sub == "serve") cli::Exit(cli::RunServe(*codex, args));
  if (sub == "reset-token" || sub == "agent") {
    cli::Fatal(sub, "not available in this build yet");
  }
  cli::Exit(cli::RunDiagnostic(*codex, sub, args));
}
