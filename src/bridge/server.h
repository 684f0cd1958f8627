// The session server: joins the one app-server client to any number of phone connections.
//
// It holds the accepted tokens, the live connections, the turn state, waiting approvals and push
// registrations; serves HTTP (/ws, /file, /healthz); and fans app-server notifications out to
// every phone. Producers never wait on a phone: frames go onto each connection's bounded queue.
#pragma once
#include <atomic>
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
#include "devstore/pending.h"
#include "devstore/store.h"
#include "e2ee/key.h"
#include "util/context.h"
#include "util/result.h"

namespace tidelink::bridge {

struct PushReg {
  std::string token;
  std::string platform;
};

// The content of one push notification.
struct Notification {
  std::string kind;  // "turnDone" or "approval"
  std::string title;
  std::string body;
  std::string thread_id;
};

// Delivers push notifications.
class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual void Push(const std::vector<PushReg>& regs, const Notification& n) = 0;
};

// The only delivery channel: it writes one log line and delivers nothing.
class LogPusher : public Pusher {
 public:
  void Push(const std::vector<PushReg>& regs, const Notification& n) override;
};

// An app-server request waiting for a phone's decision.
struct PendingApproval {
  std::string id;
  std::string method;
  std::string params;        // raw JSON, as the app-server sent it
  std::string owner_device;  // "" when the thread had no owner
  struct Decision;
  std::shared_ptr<Decision> decision;  // one-slot decision queue
  // Offers a decision without waiting; false when one is already queued.
  bool Offer(const std::string& decision) const;
};

// What construction may change; the defaults are the production values.
struct ServerOptions {
  std::size_t max_conn = 8;
  std::chrono::steady_clock::duration approval_timeout = std::chrono::seconds(180);
  // How long one WebSocket write may take before the connection's writer gives up.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  // Whether "approval":"auto" may ask for automatic reviews; by default read from
  // TIDELINK_ALLOW_AUTO_REVIEW (exactly "1") at construction.
  std::optional<bool> allow_auto_review;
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

  // One inbound frame of a connection, in arrival order on its reader: plain messages, pairing
  // requests and envelopes are routed; a message is dispatched on a task of its own. Returns the
  // reason when the connection must close ("bridge: e2ee frame rejected").
  boost::asio::awaitable<std::optional<std::string>> RouteInbound(util::ContextPtr ctx, ConnPtr c,
                                                                  std::string frame);

  // End-to-end encryption. Switched on once, before serving, from a state directory: creates it
  // (0700), loads or creates enroll.json, opens devices.json and the pending pairings. Returns the
  // enrollment public key in standard Base64.
  util::Result<std::string> EnableE2EEFromDir(const std::string& dir);
  bool E2EEOn() const { return devices_ != nullptr; }
  std::shared_ptr<devstore::Store> devices() const { return devices_; }
  // Tells agent mode that the registry changed (never blocks; changes fold together).
  void NotifyDevicesChanged();
  // The reply to a pairing request and whether it is a refusal.
  std::pair<Frame, bool> HandlePairInit(const std::string& pairing_id, const std::string& device_pub,
                                        const std::string& name);

  // Called once a new connection is listed and its writer runs: re-sends what it may have missed.
  void OnConnected(const util::ContextPtr& ctx, const ConnPtr& c);
  // Queues on c the waiting approvals it may answer: those without owner or owned by its device.
  void ResyncTo(const ConnPtr& c);

  // Turn state: each operation is one step under its lock.
  bool IsResumed(const std::string& thread) const;
  void MarkResumed(const std::string& thread);
  void SetActiveTurn(const std::string& thread, const std::string& turn);
  std::string ActiveTurn(const std::string& thread) const;
  // Removes the thread's active turn and its owner.
  void ClearActiveTurn(const std::string& thread);
  void SetTurnOwner(const std::string& thread, const std::string& device);
  std::string OwnerOf(const std::string& thread) const;

  // The app-server's notifications: turn state, then an "event" to every phone.
  void OnNotification(std::string_view method, std::string_view params);
  // Sends a push notification when no phone at all is connected.
  void PushNotify(const std::string& kind, const std::string& title, const std::string& body,
                  const std::string& thread);

  // The app-server's server requests: every one is an approval waiting for a phone.
  boost::asio::awaitable<util::Result<std::string>> OnApproval(std::string method,
                                                               std::string params);
  std::vector<PendingApproval> PendingApprovals() const;
  std::optional<PendingApproval> FindApproval(const std::string& id) const;

  // A phone's prompt: builds the input, settles the thread and starts the turn.
  boost::asio::awaitable<void> HandlePrompt(util::ContextPtr ctx, ConnPtr c, Inbound msg);
  boost::asio::awaitable<void> HandleInterrupt(util::ContextPtr ctx, ConnPtr c, Inbound msg);
  void HandleApprovalDecision(const ConnPtr& c, const Inbound& msg);
  bool allow_auto_review() const { return allow_auto_review_; }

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
  std::shared_ptr<Pusher> pusher_ = std::make_shared<LogPusher>();

  mutable std::mutex rmu_;
  std::set<std::string> resumed_;
  mutable std::mutex tmu_;
  std::map<std::string, std::string> turns_;
  std::map<std::string, std::string> turn_owner_;
  mutable std::mutex ap_mu_;
  std::map<std::string, PendingApproval> approvals_;
  bool allow_auto_review_ = false;

  // Encryption state: set once by EnableE2EEFromDir before serving, read-only afterwards.
  std::shared_ptr<devstore::Store> devices_;
  std::optional<e2ee::Key> enroll_sec_;
  std::optional<devstore::PendingStore> pending_;
  std::atomic<bool> devices_changed_{false};

  util::Result<Inbound> OpenEnvelope(const ConnPtr& c, std::string_view frame);
  util::Result<void> BindConn(const ConnPtr& c, const std::string& key_id);
  boost::asio::awaitable<util::Result<void>> DoPairing(ConnPtr c, std::string frame);
  void Dispatch(const util::ContextPtr& ctx, const ConnPtr& c, Inbound msg);
};

}  // namespace tidelink::bridge
