/*
 * Builds the session server on one app-server client, checks phone tokens against stored SHA-256
 * digests, keeps the set of live connections under mu_, and routes each decoded phone message by
 * its type. New installs the client's notification and approval callbacks, which reach the server
 * only through a weak pointer. Dispatch runs Handle as a detached task on the executor, and Handle
 * answers by queueing frames on the asking connection. For "read", the thread document may be cut
 * to its last turns before it is sent.
 */
#include "bridge/server.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "bridge/approvals.h"
#include "bridge/frames.h"
#include "bridge/thread_doc.h"
#include "util/json_raw.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/token.h"

namespace tidelink::bridge {

namespace asio = boost::asio;
using asio::awaitable;
using util::Result;

// The constructor is private, so New is the only way to build a Server; Handle relies on the
// object being owned by a shared_ptr when it calls shared_from_this.
Server::Server(asio::any_io_executor ex, std::shared_ptr<appserver::Client> client,
               ServerOptions options)
    : ex_(ex), cx_(std::move(client)), options_(options) {}

Server::~Server() = default;

namespace {
// An approval handler that does not keep the server alive on its own.
asio::awaitable<Result<std::string>> Approve(std::weak_ptr<Server> weak, std::string method,
                                             std::string params) {
  // Locking fails once the last owner has released the server, and the app-server's request then
  // gets an error instead of waiting for a decision.
  auto srv = weak.lock();
  if (!srv) co_return util::Error{"bridge: server gone"};
  co_return co_await srv->OnApproval(std::move(method), std::move(params));
}
}  // namespace

std::shared_ptr<Server> Server::New(asio::any_io_executor ex,
                                    std::shared_ptr<appserver::Client> client,
                                    const std::string& token, ServerOptions options) {
  // Plain new is used because std::make_shared cannot reach the private constructor.
  std::shared_ptr<Server> s(new Server(ex, std::move(client), options));
  if (!token.empty()) s->tokens_.push_back({token, util::Sha256(token), "default"});
  if (options.allow_auto_review) {
    s->allow_auto_review_ = *options.allow_auto_review;
  } else {
    // The variable is read only when the option is unset, and only the exact text "1" enables auto
    // review; "true" or "01" leave it off.
    const char* v = std::getenv("TIDELINK_ALLOW_AUTO_REVIEW");
    s->allow_auto_review_ = v != nullptr && std::string_view(v) == "1";
  }
  // The client outlives neither the server nor the process; the handlers hold the server weakly
  // so the two do not keep each other alive.
  std::weak_ptr<Server> weak = s;
  s->cx_->OnNotification = [weak](std::string_view method, std::string_view params) {
    // Notifications that arrive after the server is gone are dropped without a trace.
    if (auto srv = weak.lock()) srv->OnNotification(method, params);
  };
  s->cx_->OnServerRequest = [weak](std::string method, std::string params)
      -> asio::awaitable<Result<std::string>> { return Approve(weak, std::move(method), std::move(params)); };
  return s;
}

void Server::AddDeviceToken(const std::string& name, const std::string& token) {
  if (name.empty() || token.empty()) return;
  // Tokens are compared as plain text, so the first entry with a token keeps it and later
  // duplicates never become entries.
  for (const auto& e : tokens_) {
    if (e.token == token) {
      util::Audit(
          "WARNING device {} token collides with {}; ignoring (per-device revocation needs "
          "distinct tokens)",
          util::GoQuote(name), util::GoQuote(e.device));
      return;
    }
  }
  tokens_.push_back({token, util::Sha256(token), name});
}

std::optional<std::string> Server::AuthDevice(std::string_view token) const {
  const std::string digest = util::Sha256(token);
  std::optional<std::string> found;
  // Every entry is compared over all 32 bytes, whatever matched before.
  for (const auto& e : tokens_) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) diff |= static_cast<unsigned char>(digest[i] ^ e.digest[i]);
    // The !found test keeps the first matching entry, while the loop still visits every entry so
    // the time taken does not depend on where the match sits.
    if (diff == 0 && !found) found = e.device;
  }
  return found;
}

void Server::AddConn(const ConnPtr& c) {
  std::lock_guard lk(mu_);
  clients_.insert(c);
}

void Server::RemoveConn(const ConnPtr& c) {
  std::lock_guard lk(mu_);
  clients_.erase(c);
}

std::size_t Server::ConnCount() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

void Server::Broadcast(const Frame& f) {
  std::lock_guard lk(mu_);
  // The lock is held while pushing, so connections cannot be added or removed mid-loop; Push only
  // queues, so no phone write happens under mu_.
  for (const auto& c : clients_) c->Push(f);
}

void Server::PushToDevice(const std::string& device, const Frame& f) {
  std::lock_guard lk(mu_);
  for (const auto& c : clients_)
    if (device.empty() || c->device() == device) c->Push(f);
}

std::size_t Server::DistinctDevices() const {
  std::lock_guard lk(mu_);
  std::unordered_set<std::string> names;
  // Several connections of one device count once: two connections of "a" and one of "b" give 2.
  for (const auto& c : clients_) names.insert(c->device());
  return names.size();
}

awaitable<Result<std::vector<appserver::ThreadSummary>>> Server::ActiveThreadData(
    util::ContextPtr ctx) {
  auto list = co_await cx_->ThreadList(ctx, 100);
  if (!list) co_return list.error();
  auto archived = co_await cx_->ThreadListArchivedIDs(ctx, 300);
  // A failed or empty archived-ID fetch is not reported; the unfiltered list is returned instead.
  // At most 100 threads and 300 archived IDs are considered.
  if (!archived || archived->empty()) co_return std::move(list->data);
  std::unordered_set<std::string> gone(archived->begin(), archived->end());
  std::vector<appserver::ThreadSummary> kept;
  for (const auto& t : list->data)
    if (!gone.count(t.id)) kept.push_back(t);
  // When every listed thread is reported archived, the filter is not applied.
  if (kept.empty() && !list->data.empty()) co_return std::move(list->data);
  co_return kept;
}

void Server::Dispatch(const util::ContextPtr& ctx, const ConnPtr& c, Inbound msg) {
  // The task's result is discarded; Handle takes its own shared_ptr so the server lives until the
  // task ends.
  asio::co_spawn(ex_, Handle(ctx, c, std::move(msg)), asio::detached);
}

void Server::OnConnected(const util::ContextPtr&, const ConnPtr& c) {
  // Encrypted connections are re-synchronised once bound; plain ones at once.
  if (!c->want_e2ee()) ResyncTo(c);
}

namespace {
std::string Quoted(std::string_view s) { return util::JsonQuote(s); }
}  // namespace

awaitable<void> Server::Handle(util::ContextPtr ctx, ConnPtr c, Inbound msg) {
  auto self = shared_from_this();
  const std::string& type = msg.type;
  if (type == "list") {
    auto list = co_await ActiveThreadData(ctx);
    c->Push(list ? SessionsFrame(list.value()) : ErrorFrame(list.error().message));
  } else if (type == "read") {
    std::string params =
        "{\"threadId\":" + Quoted(msg.thread_id) + ",\"includeTurns\":true}";
    auto r = co_await cx_->Call(ctx, "thread/read", std::move(params));
    if (!r) {
      c->Push(ErrorFrame(r.error().message));
      co_return;
    }
    std::string& result = r.value();
    // An empty result becomes "null" so the scan sees valid JSON; no cut is made, and the frame
    // carries "thread":null.
    if (result.empty()) result = "null";
    ThreadRead tr = readThread(result, msg.limit);
    // With 50 turns and limit 20, tr.tail.doc holds only the last 20 turns, and the frame adds
    // "truncated":true,"total":50; otherwise the raw result is sent unchanged.
    std::string_view doc = tr.tail.cut ? std::string_view(tr.tail.doc) : std::string_view(result);
    std::string frame;
    // The 80 bytes of slack cover the fixed keys and the optional truncation fields.
    frame.reserve(doc.size() + msg.thread_id.size() + 80);
    frame += "{\"type\":\"thread\",\"threadId\":";
    util::AppendJsonQuoted(frame, msg.thread_id);
    frame += ",\"thread\":";
    frame += doc;
    if (tr.tail.cut) frame += ",\"truncated\":true,\"total\":" + std::to_string(tr.tail.total);
    frame += "}";
    util::Audit(
        "read thread={} device={} conn={} limit={} truncated={} total={} returnedTurns={} types={}",
        msg.thread_id, c->device(), c->id(), msg.limit, tr.tail.cut ? "true" : "false",
        tr.tail.total, tr.stats.turns, tr.stats.summary);
    c->Push(MakeFrame(std::move(frame)));
  } else if (type == "sync") {
    auto list = co_await ActiveThreadData(ctx);
    if (list) c->Push(SessionsFrame(list.value()));
    for (const auto& a : PendingApprovals()) c->Push(ApprovalFrame(a));
  } else if (type == "prompt") {
    co_await HandlePrompt(ctx, c, std::move(msg));
  } else if (type == "interrupt") {
    co_await HandleInterrupt(ctx, c, std::move(msg));
  } else if (type == "approvalDecision") {
    HandleApprovalDecision(c, msg);
  } else if (type == "delete") {
    if (msg.thread_id.empty()) {
      c->Push(ErrorFrame("delete: missing threadId"));
      co_return;
    }
    // Archiving is followed by a "deleted" reply and a fresh sessions list; if the list fetch
    // fails, no sessions frame follows.
    auto r = co_await cx_->Call(ctx, "thread/archive", "{\"threadId\":" + Quoted(msg.thread_id) + "}");
    if (!r) {
      c->Push(ErrorFrame("thread/archive: " + r.error().message));
      co_return;
    }
    util::Audit("archive thread={} device={}", msg.thread_id, c->device());
    c->Push(TypedFrame("deleted", {{"threadId", Quoted(msg.thread_id)}}));
    auto list = co_await ActiveThreadData(ctx);
    if (list) c->Push(SessionsFrame(list.value()));
  } else if (type == "registerPush") {
    // An empty push token gets no reply at all.
    if (msg.push_token.empty()) co_return;
    std::size_t count;
    {
      std::lock_guard lk(push_mu_);
      // Registrations are keyed by token, so registering the same token again only replaces its
      // platform and leaves the count unchanged.
      pushes_[msg.push_token] = PushReg{msg.push_token, msg.platform};
      count = pushes_.size();
    }
    util::Logf("push device registered ({} total)", count);
    c->Push(TypedFrame("pushRegistered", {}));
  } else {
    // Unknown types are answered with an error frame and the connection stays open.
    c->Push(ErrorFrame("unknown type: " + type));
  }
}

}  // namespace tidelink::bridge
