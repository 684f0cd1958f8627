// The session server built inside the test process on the fake app-server, listening on a free
// port: for tests that need construction options (a short approval time-out) or the log lines.
#pragma once
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/server.h"
#include "support/phone.h"
#include "support/subprocess.h"

namespace tidelink::testing {

class InProcServer {
 public:
  struct Options {
    std::string script;  // the fake app-server's script (initialize is answered already)
    std::string token = "secret";
    std::vector<std::pair<std::string, std::string>> device_tokens;
    bridge::ServerOptions server;
    std::string e2ee_dir;  // when set, encryption is switched on with this state directory
  };
  static std::unique_ptr<InProcServer> Start(Options options, std::string* why);
  ~InProcServer();

  int port() const { return port_; }
  bridge::Server& server() { return *server_; }
  // What the fake app-server received so far, and a wait for a text in it.
  std::string Received() const;
  bool WaitReceived(const std::string& text, std::chrono::milliseconds timeout = 5s) const;
  // Runs one step of the fake's script language at once (send a notification, a request...).
  void Control(const std::string& step_json);
  // The process log written while the server ran.
  std::string Log() const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const;

  std::unique_ptr<Phone> Connect(const std::string& token = "secret");
  // The enrollment public key (standard Base64) when encryption is on.
  const std::string& enroll_pub() const { return enroll_pub_; }

 private:
  InProcServer() = default;
  std::unique_ptr<TempDir> dir_;
  std::string received_, fifo_, log_path_;
  int fifo_fd_ = -1;
  std::FILE* log_ = nullptr;
  int port_ = 0;
  struct Runtime;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<bridge::Server> server_;
  std::string enroll_pub_;
  util::ContextPtr watch_ctx_ = util::Context::WithCancel(util::Context::Background());
};

}  // namespace tidelink::testing
