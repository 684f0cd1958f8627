// A running `tideport serve` against the fake app-server, for integration tests.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/phone.h"
#include "support/subprocess.h"

namespace tidelink::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

class ServeProcess {
 public:
  struct Options {
    std::string token = "secret";  // passed as -token unless empty
    std::string script;            // the fake app-server's script (initialize is answered already)
    std::vector<std::pair<std::string, std::string>> env;  // extra environment
    std::vector<std::string> args;                         // extra serve flags
    std::string codex;  // the app-server program; default: the fake
  };

  // Starts the server and waits for its ready line; nullptr (and why) when it does not come.
  static std::unique_ptr<ServeProcess> Start(Options options, std::string* why);
  ~ServeProcess();

  int port() const { return port_; }
  Child& child() { return *child_; }
  // What the fake app-server received so far.
  std::string Received() const;
  const std::string& received_path() const { return log_; }
  // Writes one step to the fake app-server's control FIFO (executed at once).
  void Control(const std::string& step_json);
  // Waits until the server's standard error contains text.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = 5s);

  std::unique_ptr<Phone> Connect(const std::string& token, std::string* error = nullptr);
  std::unique_ptr<Phone> Connect(const PhoneOptions& options, std::string* error = nullptr);

 private:
  ServeProcess() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> child_;
  std::string log_, fifo_;
  int port_ = 0;
  int fifo_fd_ = -1;
};

}  // namespace tidelink::testing
