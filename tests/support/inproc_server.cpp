/*
 * Builds the session server inside the test process. A temp directory holds the fake app-server's
 * script, the log of what it received, a control FIFO and the process log. The fake is told where
 * these are through environment variables set before the client is created, so Start's order
 * matters. Two threads run one io_context shared by the client, the bridge server and the device
 * watch. Received, WaitReceived, Log and WaitLog read the files back, and Control writes script
 * steps into the FIFO. The destructor closes the client, stops and joins the threads, and only
 * then releases the server and client.
 */
#include "support/inproc_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>

#include "devstore/watch.h"
#include "support/paths.h"
#include "util/log.h"

namespace tidelink::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The work guard keeps ioc.run() from returning while no handler is queued; the destructor resets
// it before stopping the threads.
struct InProcServer::Runtime {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  std::vector<std::thread> threads;
  std::shared_ptr<appserver::Client> cx;
};

namespace {
asio::awaitable<util::Result<std::string>> InitializeClient(std::shared_ptr<appserver::Client> cx) {
  co_return co_await cx->Initialize(util::Context::Background(), true);
}
asio::awaitable<void> ServeForever(std::shared_ptr<bridge::Server> s) { (void)co_await s->Serve(); }
asio::awaitable<std::string> CloseClient(std::shared_ptr<appserver::Client> cx) {
  co_return co_await cx->Close();
}
}  // namespace

std::unique_ptr<InProcServer> InProcServer::Start(Options o, std::string* why) {
  std::unique_ptr<InProcServer> s(new InProcServer());
  s->dir_ = std::make_unique<TempDir>("inproc");
  s->received_ = s->dir_->Path() + "/received.log";
  s->fifo_ = s->dir_->Path() + "/control";
  ::mkfifo(s->fifo_.c_str(), 0600);
  // Opening a FIFO read-write returns without waiting for a reader, and the descriptor stays open
  // for every later Control write.
  s->fifo_fd_ = ::open(s->fifo_.c_str(), O_RDWR | O_CLOEXEC);
  s->log_path_ = s->dir_->Path() + "/process.log";
  s->log_ = std::fopen(s->log_path_.c_str(), "w");
  // Log lines go to process.log from here on; the destructor resets the output before closing the
  // file.
  util::SetLogOutput(s->log_);
  // The initialize answer always comes first, so options.script holds only the steps after it.
  std::string script = R"({"on": "initialize", "result": {"userAgent": "fake"}})"
                       "\n" + o.script;
  ::setenv("FAKE_APPSERVER_SCRIPT", s->dir_->Write("script.jsonl", script).c_str(), 1);
  ::setenv("FAKE_APPSERVER_LOG", s->received_.c_str(), 1);
  ::setenv("FAKE_APPSERVER_CONTROL", s->fifo_.c_str(), 1);

  s->rt_ = std::make_unique<Runtime>();
  auto& rt = *s->rt_;
  auto cx = appserver::Client::New(rt.ioc.get_executor(), FixtureBin("fake_appserver"), {});
  if (!cx) {
    *why = cx.error().message;
    return nullptr;
  }
  rt.cx = cx.value();
  rt.cx->OnStderr = [](std::string_view) {};
  s->server_ = bridge::Server::New(rt.ioc.get_executor(), rt.cx, o.token, o.server);
  for (const auto& [name, token] : o.device_tokens) s->server_->AddDeviceToken(name, token);
  if (!o.e2ee_dir.empty()) {
    auto pub = s->server_->EnableE2EEFromDir(o.e2ee_dir);
    if (!pub) {
      *why = pub.error().message;
      return nullptr;
    }
    s->enroll_pub_ = pub.value();
    // Polls the device store every 200 ms and ignores its errors; it runs until watch_ctx_ is
    // cancelled.
    asio::co_spawn(rt.ioc,
                   devstore::Watch(s->server_->devices(), s->watch_ctx_, 200ms,
                                   [](const util::Result<void>&) {}),
                   asio::detached);
  }
  for (int i = 0; i < 2; ++i) rt.threads.emplace_back([&rt] { rt.ioc.run(); });
  // Returning nullptr on a time-out or error destroys s, whose destructor stops the running
  // threads.
  auto init = asio::co_spawn(rt.ioc, InitializeClient(rt.cx), asio::use_future);
  if (init.wait_for(10s) != std::future_status::ready || !init.get().ok()) {
    *why = "initialize failed";
    return nullptr;
  }
  // Port 0 lets the system pick a free port; Listen returns the one it bound.
  auto port = s->server_->Listen("127.0.0.1:0");
  if (!port) {
    *why = port.error().message;
    return nullptr;
  }
  s->port_ = port.value();
  asio::co_spawn(rt.ioc, ServeForever(s->server_), asio::detached);
  return s;
}

InProcServer::~InProcServer() {
  // Cancelled first, so the watch coroutine ends before the context stops.
  watch_ctx_->Cancel();
  if (rt_) {
    if (rt_->cx) {
      // The threads still run here, so the close coroutine can finish; its result is ignored after
      // at most 10 s.
      auto closed = asio::co_spawn(rt_->ioc, CloseClient(rt_->cx), asio::use_future);
      closed.wait_for(10s);
    }
    // The server and client are released only after the join, when no thread can still run their
    // handlers.
    rt_->work.reset();
    rt_->ioc.stop();
    for (auto& t : rt_->threads) t.join();
    server_.reset();
    rt_->cx.reset();
    rt_.reset();
  }
  util::SetLogOutput(nullptr);
  if (log_) std::fclose(log_);
  if (fifo_fd_ >= 0) ::close(fifo_fd_);
}

std::string InProcServer::Received() const {
  std::ifstream in(received_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool InProcServer::WaitReceived(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFileContains(received_, text, timeout).has_value();
}

void InProcServer::Control(const std::string& step_json) {
  // One script step per line.
  std::string line = step_json + "\n";
  (void)!::write(fifo_fd_, line.data(), line.size());
}

std::string InProcServer::Log() const {
  std::ifstream in(log_path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool InProcServer::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFileContains(log_path_, text, timeout).has_value();
}

std::unique_ptr<Phone> InProcServer::Connect(const std::string& token) {
  std::string error;
  return Phone::Connect(port_, token, &error);
}

}  // namespace tidelink::testing
