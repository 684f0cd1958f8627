// Approval requests from the app-server: shown to the owning phone, answered by its decision or
// refused after the time-out.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "bridge/approvals.h"
#include "bridge/frames.h"
#include "bridge/server.h"
#include "util/json_raw.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/token.h"

namespace tidelink::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::system::error_code;

// One-slot channel: the first offered decision fills the slot, and later try_send calls fail until
// OnApproval receives it.
struct PendingApproval::Decision {
  explicit Decision(asio::any_io_executor ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code, std::string)> ch;
};

// False when there is no channel, or when try_send fails because the slot is already full or
// closed.
bool PendingApproval::Offer(const std::string& d) const {
  return decision && decision->ch.try_send(error_code{}, d);
}

std::string ClampDecision(std::string_view method, std::string_view decision) {
  const bool yes = decision == "accept" || decision == "approve" || decision == "approved" ||
                   decision == "allow" || decision == "yes";
  // Matches by substring, so a method such as "execCommandApproval" gets approved/denied and every
  // other method gets accept/decline.
  const bool legacy = method.find("execCommand") != std::string_view::npos ||
                      method.find("applyPatch") != std::string_view::npos ||
                      method.find("ExecCommand") != std::string_view::npos ||
                      method.find("ApplyPatch") != std::string_view::npos;
  if (legacy) return yes ? "approved" : "denied";
  return yes ? "accept" : "decline";
}

namespace {

// The thread an approval belongs to: "threadId", else "conversationId"; "" when the params do not
// decode.
std::string ThreadKey(std::string_view params) {
  boost::system::error_code ec;
  // Empty params are parsed as null, which gives "".
  auto v = json::parse(params.empty() ? std::string_view("null") : params, ec);
  if (ec || !v.is_object()) return "";
  std::string thread, conversation;
  for (auto [key, out] : {std::pair{"threadId", &thread}, std::pair{"conversationId", &conversation}}) {
    auto it = v.as_object().find(key);
    if (it == v.as_object().end() || it->value().is_null()) continue;
    // A non-string threadId or conversationId makes the whole key "", without falling back to the
    // other member.
    if (!it->value().is_string()) return "";
    *out = std::string(it->value().as_string());
  }
  // threadId wins when it is non-empty.
  return thread.empty() ? conversation : thread;
}

}  // namespace

Frame ApprovalFrame(const PendingApproval& a) {
  // params are embedded as raw JSON; empty params become null.
  return TypedFrame("approval", {{"id", util::JsonQuote(a.id)},
                                 {"method", util::JsonQuote(a.method)},
                                 {"params", a.params.empty() ? std::string_view("null") : a.params}});
}

asio::awaitable<util::Result<std::string>> Server::OnApproval(std::string method,
                                                              std::string params) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  PendingApproval a;
  a.id = util::NewToken();
  a.method = std::move(method);
  a.params = std::move(params);
  // An empty owner sends the frame to every connection below, and HandleApprovalDecision then
  // allows only an unambiguous answerer.
  a.owner_device = OwnerOf(ThreadKey(a.params));
  // decision is a shared_ptr, so the copy stored in approvals_ and the copies that FindApproval
  // returns all offer into this same channel.
  a.decision = std::make_shared<PendingApproval::Decision>(ex_);
  {
    std::lock_guard lk(ap_mu_);
    approvals_.emplace(a.id, a);
  }
  // Erases the entry on every exit of the coroutine, including cancellation, so a later decision
  // or resync no longer finds it.
  struct Remove {
    Server* s;
    std::string id;
    ~Remove() {
      std::lock_guard lk(s->ap_mu_);
      s->approvals_.erase(id);
    }
  } remove{this, a.id};

  util::Audit("approval {} surfaced method={} owner={}", a.id, a.method, a.owner_device);
  Frame f = ApprovalFrame(a);
  if (!a.owner_device.empty()) {
    PushToDevice(a.owner_device, f);
  } else {
    Broadcast(f);
  }
  PushNotify("approval", "Codex 需要批准", "有命令/改动等待你确认", "");

  // A timer and a one-slot channel: waiting costs no thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.approval_timeout);
  // The || operator completes on whichever finishes first and cancels the other; index 0 means the
  // channel delivered.
  auto r = co_await (a.decision->ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // A time-out or a channel error both fall back to "decline", which ClampDecision maps to decline
  // or denied.
  std::string decision = "decline";
  if (r.index() == 0) {
    auto [ec, d] = std::get<0>(r);
    if (!ec) decision = d;
  }
  // For example, method "execCommandApproval" with decision "yes" answers {"decision":"approved"}.
  std::string answer = "{\"decision\":" + util::JsonQuote(ClampDecision(a.method, decision)) + "}";
  co_return answer;
}

// Copies are taken under the lock so callers can use them after it is released.
std::vector<PendingApproval> Server::PendingApprovals() const {
  std::lock_guard lk(ap_mu_);
  std::vector<PendingApproval> out;
  out.reserve(approvals_.size());
  for (const auto& [id, a] : approvals_) out.push_back(a);
  return out;
}

std::optional<PendingApproval> Server::FindApproval(const std::string& id) const {
  std::lock_guard lk(ap_mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return std::nullopt;
  return it->second;
}

void Server::ResyncTo(const ConnPtr& c) {
  const std::string device = c->device();
  for (const auto& a : PendingApprovals())
    if (a.owner_device.empty() || a.owner_device == device) c->Push(ApprovalFrame(a));
}

void Server::HandleApprovalDecision(const ConnPtr& c, const Inbound& msg) {
  auto a = FindApproval(msg.id);
  if (!a) return;
  const std::string device = c->device();
  // A decision from a device other than the owner is refused and audited; the approval stays
  // pending.
  if (!a->owner_device.empty() && a->owner_device != device) {
    util::Audit("approval {} DENIED-FOREIGN by device={} (owner={})", a->id, device, a->owner_device);
    c->Push(ErrorFrame("not your approval to answer"));
    return;
  }
  // An unowned approval can be answered only while at most one distinct device is connected.
  if (a->owner_device.empty() && DistinctDevices() > 1) {
    util::Audit("approval {} DENIED-AMBIGUOUS by device={} (no owner, multiple devices)", a->id, device);
    c->Push(ErrorFrame("approval owner ambiguous; cannot answer"));
    return;
  }
  util::Audit("approval {} decided={} by device={} conn={}", a->id, util::GoQuote(msg.decision), device,
              c->id());
  (void)a->Offer(msg.decision);  // a second decision is dropped while the first is queued
}

}  // namespace tidelink::bridge
