// Turn tracking, notification fan-out and push notifications.
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "bridge/mediastrip.h"
#include "bridge/scrub.h"
#include "bridge/server.h"
#include "util/json_raw.h"
#include "util/log.h"
#include "util/quote.h"

namespace tidelink::bridge {

namespace json = boost::json;

void LogPusher::Push(const std::vector<PushReg>& regs, const Notification& n) {
  util::Logf("push[{}] {} -> {} to {} device(s) (no channel configured)", n.kind,
             util::GoQuote(n.title), util::GoQuote(n.body), regs.size());
}

// resumed_ has its own mutex, rmu_, separate from tmu_, which guards turns_ and turn_owner_, so
// resume checks never wait on turn bookkeeping.
bool Server::IsResumed(const std::string& thread) const {
  std::lock_guard lk(rmu_);
  return resumed_.count(thread) > 0;
}

void Server::MarkResumed(const std::string& thread) {
  std::lock_guard lk(rmu_);
  resumed_.insert(thread);
}

// A thread has at most one active turn: a new start replaces any earlier turn id for it.
void Server::SetActiveTurn(const std::string& thread, const std::string& turn) {
  std::lock_guard lk(tmu_);
  turns_[thread] = turn;
}

std::string Server::ActiveTurn(const std::string& thread) const {
  std::lock_guard lk(tmu_);
  auto it = turns_.find(thread);
  return it == turns_.end() ? "" : it->second;
}

// Ending a turn also forgets its owner, so OwnerOf returns "" afterwards and SetTurnOwner has to
// be called again for the next turn.
void Server::ClearActiveTurn(const std::string& thread) {
  std::lock_guard lk(tmu_);
  turns_.erase(thread);
  turn_owner_.erase(thread);
}

void Server::SetTurnOwner(const std::string& thread, const std::string& device) {
  std::lock_guard lk(tmu_);
  turn_owner_[thread] = device;
}

std::string Server::OwnerOf(const std::string& thread) const {
  std::lock_guard lk(tmu_);
  auto it = turn_owner_.find(thread);
  return it == turn_owner_.end() ? "" : it->second;
}

namespace {

// The "threadId" of notification params; nullopt when they do not decode as an object whose
// threadId is a text.
std::optional<std::string> DecodeThreadID(const json::value* params) {
  // A null pointer means the params did not parse, which gives nullopt. JSON null params, or a
  // missing or null threadId, give "", which OnNotification treats the same as no thread.
  if (params == nullptr) return std::nullopt;
  if (params->is_null()) return std::string();
  if (!params->is_object()) return std::nullopt;
  auto it = params->as_object().find("threadId");
  if (it == params->as_object().end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::optional<json::value> ParseOptional(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

// This parses the document again and returns "" for anything but {"turn":{"id":"<text>"}}. For
// example, {"threadId":"t1","turn":{"id":"u7"}} gives "u7".
std::string TurnIDOf(std::string_view doc) {  // declared in scrub.h
  auto v = ParseOptional(doc);
  if (!v || !v->is_object()) return "";
  auto t = v->as_object().find("turn");
  if (t == v->as_object().end() || !t->value().is_object()) return "";
  auto id = t->value().as_object().find("id");
  if (id == t->value().as_object().end() || !id->value().is_string()) return "";
  return std::string(id->value().as_string());
}

void Server::OnNotification(std::string_view method, std::string_view params) {
  // Suffix matching lets prefixed methods such as "x/turn/started" count, while the camel-case
  // forms must match exactly. Started is tested first, so a method never counts as both started
  // and ended.
  const bool started = method.ends_with("turn/started") || method == "turnStarted";
  const bool ended = !started && (method.ends_with("turn/completed") ||
                                  method.ends_with("turn/failed") || method == "turnCompleted");
  if (started || ended) {
    // Only turn notifications are decoded; everything else is forwarded as bytes.
    auto v = ParseOptional(params.empty() ? std::string_view("null") : params);
    auto thread = DecodeThreadID(v ? &*v : nullptr);
    if (thread && !thread->empty()) {
      if (started) {
        // A started notification without a turn id leaves any earlier active turn for the thread
        // in place.
        std::string turn = TurnIDOf(params);
        if (!turn.empty()) SetActiveTurn(*thread, turn);
      } else {
        ClearActiveTurn(*thread);
        // This runs for both completed and failed turns. PushNotify itself decides whether
        // anything is sent.
        PushNotify("turnDone", "Codex", "任务完成", *thread);
      }
    }
  }
  // Image staging and scrubbing may each replace body with a view of their own buffer. staged and
  // scrubbed are declared here so those views stay valid until the frame is appended.
  std::string staged, scrubbed;
  std::string_view body = params.empty() ? std::string_view("null") : params;
  if (StageNotificationImages(body, media_cache_, staged)) body = staged;
  if (StripImageData(body, scrubbed)) body = scrubbed;
  std::string frame;
  // The extra 40 bytes cover the fixed wrapper text plus the quotes around method, which is 38
  // bytes before any escaping.
  frame.reserve(body.size() + method.size() + 40);
  frame += "{\"type\":\"event\",\"method\":";
  util::AppendJsonQuoted(frame, method);
  frame += ",\"params\":";
  frame += body;
  frame += "}";
  // Every connection gets {"type":"event","method":"<method>","params":<body>}, with params passed
  // on as the bytes received, or null when they were empty.
  Broadcast(MakeFrame(std::move(frame)));
}

void Server::PushNotify(const std::string& kind, const std::string& title, const std::string& body,
                        const std::string& thread) {
  // A push goes out only when no phone is connected; a connected phone gets the event frame
  // instead.
  if (ConnCount() > 0) return;
  std::vector<PushReg> regs;
  std::shared_ptr<Pusher> pusher;
  {
    std::lock_guard lk(push_mu_);
    for (const auto& [token, reg] : pushes_) regs.push_back(reg);
    pusher = pusher_;
  }
  if (!pusher || regs.empty()) return;
  boost::asio::post(ex_, [pusher, regs = std::move(regs), n = Notification{kind, title, body, thread}] {
    pusher->Push(regs, n);
  });
}

}  // namespace tidelink::bridge
