// The JSON-RPC 2.0 client of the Codex app-server child process.
//
// The client starts `<codex> app-server`, writes requests and notifications to the child's standard
// input and reads responses, notifications and server requests from its standard output, one JSON
// object per line. Notifications are handed to OnNotification one at a time, in arrival order, on
// the reader; each server request runs OnServerRequest on a task of its own; standard-error lines go
// to OnStderr. When the child's standard output ends (it exited, the stream closed, a line was too
// long), every waiting call and every later call fails at once with kExitedError.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "appserver/protocol.h"
#include "util/context.h"
#include "util/result.h"

namespace tidelink::appserver {

inline constexpr const char* kExitedError = "codex app-server exited";

// Line limits of the two output streams: initial buffer and the longest line accepted.
struct LineLimits {
  std::size_t initial;
  std::size_t max_line;
};
inline constexpr LineLimits kStdoutLimits{1u << 20, 64u << 20};
inline constexpr LineLimits kStderrLimits{64u << 10, 4u << 20};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using NotificationHandler = std::function<void(std::string_view method, std::string_view params)>;
  // Returns the raw JSON result ("" means null) or an error, which is answered with code -32000.
  using ServerRequestHandler = std::function<boost::asio::awaitable<util::Result<std::string>>(
      std::string method, std::string params)>;
  using StderrHandler = std::function<void(std::string_view line)>;

  // Starts `<codex> app-server <extra_args...>` and both reader tasks on ex. Errors are wrapped:
  // "start codex app-server: ...". Assign the handlers before running ex (or at least before
  // Initialize); the client never changes them.
  static util::Result<std::shared_ptr<Client>> New(boost::asio::any_io_executor ex,
                                                   const std::string& codex,
                                                   const std::vector<std::string>& extra_args);
  ~Client();

  NotificationHandler OnNotification;
  ServerRequestHandler OnServerRequest;
  StderrHandler OnStderr;

  // Sends a request and waits for its response or for ctx to end. params is raw JSON; nullopt
  // sends {}. Returns the raw result ("" when the response had none), the error answer as
  // "rpc <method> error <code>: <message>", the context's error, or kExitedError.
  boost::asio::awaitable<util::Result<std::string>> Call(util::ContextPtr ctx, std::string method,
                                                         std::optional<std::string> params = {});
  // Sends a notification (params nullopt: {}).
  boost::asio::awaitable<util::Result<void>> Notify(std::string method,
                                                    std::optional<std::string> params = {});

  // Closes the child's standard input, kills it at once and waits for it. Returns "" for a clean
  // exit, else how it ended. Waiting calls are released by the end of the output stream.
  // Safe to call more than once; later calls return the first outcome.
  boost::asio::awaitable<std::string> Close();

  // initialize with clientInfo {"tidelink-bridge", "0.1.0"} and capabilities.experimentalApi, then
  // the notification initialized {} after a successful answer. Returns the raw initialize result.
  boost::asio::awaitable<util::Result<std::string>> Initialize(util::ContextPtr ctx,
                                                               bool experimental_api);
  // First page of thread/list with {"limit", "archived": false}.
  boost::asio::awaitable<util::Result<ThreadListResult>> ThreadList(util::ContextPtr ctx,
                                                                    int64_t limit);
  // The ids of the first page of thread/list with {"limit", "archived": true}.
  boost::asio::awaitable<util::Result<std::vector<std::string>>> ThreadListArchivedIDs(
      util::ContextPtr ctx, int64_t limit);
  // thread/start; returns thread.id of the result.
  boost::asio::awaitable<util::Result<std::string>> ThreadStart(util::ContextPtr ctx,
                                                                ThreadStartParams params);

  int Pid() const { return pid_; }
  bool Exited() const;

 private:
  struct Impl;
  Client() = default;
  static boost::asio::awaitable<void> HandleServerRequest(std::shared_ptr<Client> self,
                                                          std::string method, std::string params,
                                                          std::string raw_id);
  static boost::asio::awaitable<void> ReadStdout(std::shared_ptr<Client> self);
  static boost::asio::awaitable<void> ReadStderr(std::shared_ptr<Client> self);
  static boost::asio::awaitable<void> CloseInput(std::shared_ptr<Impl> impl);
  int pid_ = -1;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tidelink::appserver
