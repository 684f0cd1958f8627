/*
 * Starts the server program under test as a child process on a loopback port, wired to a scripted
 * fake app-server through a private temporary folder, and hands out phones that connect to it.
 * Start creates the folder, a control FIFO and the script file, builds the child's environment and
 * arguments, picks a port, spawns the child and waits for its ready line. The folder, the child
 * and the FIFO descriptor live as long as the ServeProcess. Received reads the fake's log, Control
 * feeds steps through the FIFO, and Connect passes the stored port to Phone::Connect.
 */
#include "support/serve_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/paths.h"

namespace tidelink::testing {

using namespace std::chrono_literals;

// Binding port 0 lets the kernel choose an unused loopback port, which getsockname reads back
// before the socket is closed and the number returned.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::unique_ptr<ServeProcess> ServeProcess::Start(Options o, std::string* why) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<ServeProcess> s(new ServeProcess());
  s->dir_ = std::make_unique<TempDir>("serve");
  s->log_ = s->dir_->Path() + "/received.log";
  // Control writes steps into this FIFO, and the fake app-server finds it through
  // FAKE_APPSERVER_CONTROL.
  s->fifo_ = s->dir_->Path() + "/control";
  ::mkfifo(s->fifo_.c_str(), 0600);
  // Opened read-write so neither side blocks on open and the FIFO never reports end of file.
  s->fifo_fd_ = ::open(s->fifo_.c_str(), O_RDWR | O_CLOEXEC);
  // The initialize answer always comes first, so a test's script starts with the steps after it,
  // on the next line.
  std::string script = R"({"on": "initialize", "result": {"userAgent": "fake"}})"
                       "\n" + o.script;
  EnvOverrides env;
  env.set = {{"FAKE_APPSERVER_SCRIPT", s->dir_->Write("script.jsonl", script)},
             {"FAKE_APPSERVER_LOG", s->log_},
             {"FAKE_APPSERVER_CONTROL", s->fifo_},
             // Staged images and the attachments folder stay inside the test's own folder.
             {"TMPDIR", s->dir_->Path()}};
  // These are removed from the inherited environment so the outer shell cannot change how the
  // server behaves.
  env.unset = {"TIDELINK_BRIDGE_TOKEN", "TIDELINK_BRIDGE_TOKENS", "TIDELINK_E2EE",
               "TIDELINK_ALLOW_AUTO_REVIEW", "TIDELINK_WORKSPACE_ROOTS", "TIDELINK_MEDIA_ROOTS"};
  // A caller's entry wins: its name leaves the unset list and any earlier set entry, then is
  // appended, so {"TMPDIR", "/x"} replaces the temp-folder TMPDIR above.
  for (auto& kv : o.env) {
    std::erase(env.unset, kv.first);
    std::erase_if(env.set, [&](const auto& e) { return e.first == kv.first; });
    env.set.push_back(kv);
  }
  s->port_ = FreePort();
  // The fake app-server is used unless o.codex names another program; the address pins the server
  // to the port chosen above.
  std::vector<std::string> argv{TideportBin(), "-codex",
                                o.codex.empty() ? FixtureBin("fake_appserver") : o.codex, "serve",
                                "-addr", "127.0.0.1:" + std::to_string(s->port_)};
  if (!o.token.empty()) {
    argv.push_back("-token");
    argv.push_back(o.token);
  }
  // Extra flags go last, after -token.
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  s->child_ = std::make_unique<Child>(argv, env);
  // Startup is given up to 20 seconds before the child is reported as not ready.
  if (!s->child_->WaitForOutput("tidelink bridge ready on ", 20s)) {
    *why = "no ready line; stderr: " + s->child_->Err();
    return nullptr;
  }
  return s;
}

ServeProcess::~ServeProcess() {
  if (fifo_fd_ >= 0) ::close(fifo_fd_);
}

std::string ServeProcess::Received() const {
  std::ifstream in(log_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ServeProcess::Control(const std::string& step_json) {
  // Each step is one newline-terminated line in the FIFO.
  std::string line = step_json + "\n";
  (void)!::write(fifo_fd_, line.data(), line.size());
}

bool ServeProcess::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return child_->WaitForOutput(text, timeout, Child::Stream::kErr);
}

std::unique_ptr<Phone> ServeProcess::Connect(const std::string& token, std::string* error) {
  PhoneOptions o;
  o.target = "/ws?token=" + token;
  return Connect(o, error);
}

std::unique_ptr<Phone> ServeProcess::Connect(const PhoneOptions& options, std::string* error) {
  std::string ignored;
  // Phone::Connect always gets a writable error target; the text is dropped when the caller passed
  // none.
  return Phone::Connect(port_, options, error ? error : &ignored);
}

}  // namespace tidelink::testing
