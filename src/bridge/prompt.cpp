// A phone's prompt becomes a turn of the agent; interrupts end the running one.
#include <boost/json.hpp>

#include "bridge/frames.h"
#include "bridge/scrub.h"
#include "bridge/server.h"
#include "bridge/workspace.h"
#include "util/json_raw.h"
#include "util/log.h"
#include "util/strings.h"

namespace tidelink::bridge {

namespace asio = boost::asio;

namespace {

// At most 6 images per prompt, each data URL at most 4 << 20 = 4,194,304 bytes of text.
constexpr std::size_t kMaxImages = 6;
constexpr std::size_t kMaxImageBytes = 4u << 20;
constexpr std::string_view kSandboxPolicy = R"({"type":"workspaceWrite","networkAccess":false})";

// What the phone's "approval" choice is allowed to become. The sandbox never changes: workspace
// write access without network.
struct ApprovalProfile {
  std::string sandbox_mode = "workspace-write";
  std::string_view sandbox_policy = kSandboxPolicy;
  std::string approval_policy = "on-request";
  std::string reviewer;
  // Set when the phone's choice could not be honoured as asked; it is only written to the audit
  // line.
  bool clamped = false;
};

// approval_policy stays "on-request" for every input. "auto" adds the "auto_review" reviewer only
// when allowed; refused "auto", "full" and "custom" are marked clamped, and any other value, ""
// included, gets the defaults unclamped.
ApprovalProfile ProfileFor(const std::string& approval, bool allow_auto_review) {
  ApprovalProfile p;
  if (approval == "auto") {
    if (allow_auto_review) {
      p.reviewer = "auto_review";
    } else {
      p.clamped = true;
    }
  } else if (approval == "full") {
    // "Full" would mean asking only after a failure ("on-failure"), which the app-server rejects
    // as an unknown policy, so every such prompt would fail. The phone gets the closest policy
    // the app-server accepts, and the audit line records that it asked for more.
    p.clamped = true;
  } else if (approval == "custom") {
    p.clamped = true;
  }
  return p;
}

// Returns v only when it equals one of the allowed values exactly, else "", so effort "extreme"
// becomes "".
std::string OneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (v == a) return v;
  return "";
}

}  // namespace

asio::awaitable<void> Server::HandlePrompt(util::ContextPtr ctx, ConnPtr c, Inbound msg) {
  // The shared pointer keeps the server alive across the co_await suspensions below.
  auto self = shared_from_this();
  std::vector<appserver::InputItem> input;
  // Blank or whitespace-only text adds no text item.
  if (!util::TrimSpace(msg.text).empty())
    input.push_back({appserver::InputItem::Kind::kText, msg.text});
  std::size_t images = 0;
  for (auto& img : msg.images) {
    // Images past the sixth are dropped; oversized ones and ones that are not data:image URLs are
    // skipped without counting, so images counts only those accepted.
    if (images >= kMaxImages) break;
    if (img.size() > kMaxImageBytes || !img.starts_with("data:image/")) continue;
    input.push_back({appserver::InputItem::Kind::kImage, std::move(img)});
    ++images;
  }
  if (input.empty()) {
    c->Push(ErrorFrame("empty prompt"));
    co_return;
  }
  const ApprovalProfile profile = ProfileFor(msg.approval, allow_auto_review_);

  std::string thread = msg.thread_id;
  if (!thread.empty()) {
    // A thread is resumed at most once per server, marked through MarkResumed, with the profile's
    // policy and sandbox; a new thread instead needs a working directory that ValidateCwd accepts.
    if (!IsResumed(thread)) {
      std::string params = "{\"threadId\":" + util::JsonQuote(thread) +
                           ",\"approvalPolicy\":" + util::JsonQuote(profile.approval_policy) +
                           ",\"sandbox\":" + util::JsonQuote(profile.sandbox_mode) + "}";
      auto r = co_await cx_->Call(ctx, "thread/resume", std::move(params));
      if (!r) {
        c->Push(ErrorFrame("thread/resume: " + r.error().message));
        co_return;
      }
      MarkResumed(thread);
    }
  } else {
    auto cwd = ValidateCwd(msg.cwd);
    if (!cwd) {
      util::Audit("prompt REJECTED cwd device={} conn={}: {}", c->device(), c->id(), cwd.error().message);
      c->Push(ErrorFrame("rejected working directory: " + cwd.error().message));
      co_return;
    }
    appserver::ThreadStartParams tp;
    tp.cwd = cwd.value();
    tp.sandbox = profile.sandbox_mode;
    tp.approval_policy = profile.approval_policy;
    auto started = co_await cx_->ThreadStart(ctx, tp);
    if (!started) {
      c->Push(ErrorFrame("thread/start: " + started.error().message));
      co_return;
    }
    thread = started.value();
    MarkResumed(thread);
  }
  // The turn's owner is recorded before turn/start is called.
  SetTurnOwner(thread, c->device());

  const std::string effort = OneOf(msg.effort, {"low", "medium", "high", "xhigh", "minimal", "none"});
  const std::string model = OneOf(msg.model, {"gpt-5", "gpt-5-mini", "gpt-5.5"});
  // "fast" stays "fast", "standard" becomes "flex", and anything else becomes "" for the service
  // tier.
  const std::string tier = msg.speed == "fast" ? "fast" : msg.speed == "standard" ? "flex" : "";
  util::Audit("prompt thread={} device={} conn={} images={} effort={} model={} tier={} approval={}(clamped={})",
              thread, c->device(), c->id(), images, effort, model, tier, profile.approval_policy,
              profile.clamped ? "true" : "false");
  // Sent before turn/start, so the phone learns the thread id even when the turn then fails and an
  // error frame follows.
  c->Push(TypedFrame("promptAccepted", {{"threadId", util::JsonQuote(thread)}}));

  appserver::TurnStartParams turn;
  turn.thread_id = thread;
  turn.input = std::move(input);
  turn.approval_policy = profile.approval_policy;
  turn.approvals_reviewer = profile.reviewer;
  turn.sandbox_policy = std::string(profile.sandbox_policy);
  turn.effort = effort;
  turn.model = model;
  turn.service_tier = tier;
  turn.summary = "auto";
  auto r = co_await cx_->Call(ctx, "turn/start", turn.ToJson());
  if (!r) {
    c->Push(ErrorFrame("turn/start: " + r.error().message));
    co_return;
  }
  std::string turn_id = TurnIDOf(r.value());
  // The turn id is recorded only when the response carries one; HandleInterrupt falls back to it.
  if (!turn_id.empty()) SetActiveTurn(thread, turn_id);
}

asio::awaitable<void> Server::HandleInterrupt(util::ContextPtr ctx, ConnPtr c, Inbound msg) {
  auto self = shared_from_this();
  // An explicit turn id wins; otherwise the recorded active turn is used, and when neither exists
  // no call is made.
  std::string turn = msg.turn_id.empty() ? ActiveTurn(msg.thread_id) : msg.turn_id;
  if (turn.empty()) {
    c->Push(ErrorFrame("interrupt: no active turn for thread"));
    co_return;
  }
  std::string params = "{\"threadId\":" + util::JsonQuote(msg.thread_id) +
                       ",\"turnId\":" + util::JsonQuote(turn) + "}";
  auto r = co_await cx_->Call(ctx, "turn/interrupt", std::move(params));
  // On success nothing is pushed to the connection.
  if (!r) c->Push(ErrorFrame("turn/interrupt: " + r.error().message));
}

}  // namespace tidelink::bridge
