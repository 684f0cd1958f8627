// The real Codex app-server, offline: a mock model provider on 127.0.0.1 and a CODEX_HOME that
// points codex at it. Everything lives under the build tree (codex misbehaves under /tmp).
#pragma once
#include <memory>
#include <string>

#include "support/subprocess.h"

namespace tidelink::testing {

class CodexE2E {
 public:
  struct Options {
    // A fake ChatGPT-style login in CODEX_HOME: codex offers image generation only with one.
    bool chatgpt_auth = false;
  };
  // Starts the mock and writes the CODEX_HOME. On failure returns nullptr and says why.
  static std::unique_ptr<CodexE2E> Start(std::string* why, Options options);
  static std::unique_ptr<CodexE2E> Start(std::string* why) { return Start(why, Options{}); }
  ~CodexE2E();

  const std::string& Codex() const { return codex_; }
  const std::string& Home() const { return home_; }
  // A directory for threads to work in.
  const std::string& WorkDir() const { return work_; }
  int MockPort() const { return port_; }
  // What a codex child needs in its environment: CODEX_HOME, the mock provider's key, and no
  // real API key or proxy settings.
  EnvOverrides Env() const;
  // Applies Env() to this test process (for clients started from the test itself).
  void ApplyToProcess() const;

 private:
  CodexE2E() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> mock_;
  std::string codex_, home_, work_;
  int port_ = 0;
};

}  // namespace tidelink::testing
