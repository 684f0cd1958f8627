// The session server: joins the one app-server client to any number of phone connections.
//
// It holds the accepted tokens, the live connections, the turn state, waiting approvals and push
// registrations; serves HTTP (/ws, /file, /healthz); and fans app-server notifications out to
// every phone. Producers never wait on a phone: frames go onto each connection's bounded queue.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "appserver/client.h"
#include "bridge/conn.h"
#include "bridge/inbound.h"
#include "util/context.h"
#include "util/result.h"

namespace tidelink::bridge {

struct PushReg {
  std::string token;
  std::string platform;
};

// What construction may change; the defaults are the production values.
struct ServerOptions {
  std::size_t max_conn = 8;
  std::chrono::steady_clock::duration approval_timeout = std::chrono::seconds(180);
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Builds the server on the client and enters token (when not empty) under the device name
  // "default". Installs the server's notification and approval handlers on the client.
  static std::shared_ptr<Server> New(boost::asio::any_io_executor ex,
                                     std::shared_ptr<appserver::Client> client,
                                     const std::string& token, ServerOptions options = {});
  ~Server();

  // Adds one more accepted token under a device name. Empty name or token: nothing. A token that
  // is already taken keeps its entry and is reported in an audit line.
  void AddDeviceToken(const std::string& name, const std::string& token);

  // The device name of the entry whose token matches, comparing SHA-256 digests in constant time
  // over every entry.
  std::optional<std::string> AuthDevice(std::string_view token) const;

  // Binds the listening socket on addr ("host:port"); returns the bound port, or the error as
  // "listen tcp <addr>: ...".
  util::Result<int> Listen(const std::string& addr);
  // Serves HTTP on the listening socket (/ws, /file, /healthz) until the executor stops.
  boost::asio::awaitable<util::Result<void>> Serve();

  // Connection set.
  void AddConn(const ConnPtr& c);
  void RemoveConn(const ConnPtr& c);
  std::size_t ConnCount() const;
  void Broadcast(const Frame& f);
  // To every live connection of that device ("" means every connection).
  void PushToDevice(const std::string& device, const Frame& f);
  std::size_t DistinctDevices() const;

  // Handles one decoded phone message; every reply is queued on c.
  boost::asio::awaitable<void> Handle(util::ContextPtr ctx, ConnPtr c, Inbound msg);

  // The thread list for "sessions": archived threads left out.
  boost::asio::awaitable<util::Result<std::vector<appserver::ThreadSummary>>> ActiveThreadData(
      util::ContextPtr ctx);

  // Runs a new phone connection's read side (the part of the protocol shared by /ws and relayed
  // sessions): a raw inbound frame in, nullopt with the reason when the connection must close.
  std::optional<std::string> RouteInbound(const util::ContextPtr& ctx, const ConnPtr& c,
                                          std::string_view frame);

  // Called once a new connection is listed and its writer runs: re-sends what it may have missed.
  void OnConnected(const util::ContextPtr& ctx, const ConnPtr& c);

  const ServerOptions& options() const { return options_; }
  boost::asio::any_io_executor executor() const { return ex_; }
  appserver::Client& client() { return *cx_; }

 private:
  Server(boost::asio::any_io_executor ex, std::shared_ptr<appserver::Client> client,
         ServerOptions options);
  friend class HttpFrontend;

  boost::asio::any_io_executor ex_;
  std::shared_ptr<appserver::Client> cx_;
  ServerOptions options_;

  // Accepted tokens: digest of the token -> (token, device). Filled before serving starts.
  struct TokenEntry {
    std::string token;
    std::string digest;
    std::string device;
  };
  std::vector<TokenEntry> tokens_;

  mutable std::mutex mu_;  // guards clients_
  std::set<ConnPtr> clients_;

  struct Listener;
  std::shared_ptr<Listener> listener_;

  std::mutex push_mu_;
  std::map<std::string, PushReg> pushes_;
};

}  // namespace tidelink::bridge
