/*
 * Sets up an offline run of the program at CodexBin(): Start checks that the binary and the shared
 * codex-e2e scripts exist, starts the mock model server under node, reads back the port it picked,
 * then runs harness.js to write a home directory pointing at that port. Any failing step returns
 * nullptr with a reason. Env and ApplyToProcess then hand out the home path, a dummy mock key and
 * the variables to clear, and the destructor ends the mock.
 */
#include "support/codex_e2e.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/paths.h"

namespace tidelink::testing {

using namespace std::chrono_literals;

namespace {
// Names cleared by Env and ApplyToProcess, so that a real API key or proxy setting in the runner's
// environment does not carry over.
const char* kUnset[] = {"OPENAI_API_KEY", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                        "http_proxy",     "https_proxy", "all_proxy"};
}

std::unique_ptr<CodexE2E> CodexE2E::Start(std::string* why, Options options) {
  std::unique_ptr<CodexE2E> e(new CodexE2E());
  e->codex_ = CodexBin();
  // X_OK needs the path to exist and be executable by this process.
  if (::access(e->codex_.c_str(), X_OK) != 0) {
    *why = "codex not installed at " + e->codex_ + " (run scripts/setup)";
    return nullptr;
  }
  const std::string e2e = SharedDir() + "/codex-e2e";
  if (::access((e2e + "/mock-responses.js").c_str(), R_OK) != 0) {
    *why = "codex-e2e not found at " + e2e;
    return nullptr;
  }
  e->dir_ = std::make_unique<TempDir>("codex-e2e");
  e->home_ = e->dir_->Path() + "/home";
  e->work_ = e->dir_->Path() + "/work";
  ::mkdir(e->work_.c_str(), 0700);

  // With --port 0 the mock chooses its own port and reports it on its output after MOCK_PORT=.
  e->mock_ = std::make_unique<Child>(std::vector<std::string>{
      "node", e2e + "/mock-responses.js", "--port", "0", "--max-seconds", "900", "--quiet"});
  if (!e->mock_->WaitForOutput("MOCK_PORT=", 20s)) {
    *why = "mock model server did not start: " + e->mock_->Err();
    return nullptr;
  }
  std::string out = e->mock_->Out();
  // Skips the 10 characters of "MOCK_PORT=" and parses the digits after them: output
  // "MOCK_PORT=41234\n" gives port_ 41234.
  e->port_ = std::atoi(out.c_str() + out.find("MOCK_PORT=") + 10);

  std::vector<std::string> argv{
      "node", e2e + "/harness.js", "home", "--port", std::to_string(e->port_), "--dir", e->home_};
  if (options.chatgpt_auth) argv.emplace_back("--chatgpt-auth");
  // Any nonzero exit code from the harness fails Start.
  auto home = Run(argv, {}, 30s);
  if (home.exit_code != 0) {
    *why = "harness.js home failed: " + home.err;
    return nullptr;
  }
  return e;
}

CodexE2E::~CodexE2E() {
  if (mock_) mock_->CloseStdin();  // the mock ends when its input closes
}

EnvOverrides CodexE2E::Env() const {
  EnvOverrides env;
  env.set = {{"CODEX_HOME", home_}, {"CODEX_E2E_MOCK_KEY", "dummy"}, {"RUST_LOG", "warn"}};
  for (const char* name : kUnset) env.unset.emplace_back(name);
  return env;
}

void CodexE2E::ApplyToProcess() const {
  auto env = Env();
  for (const auto& name : env.unset) ::unsetenv(name.c_str());
  for (const auto& [k, v] : env.set) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace tidelink::testing
