// The records exchanged with the Codex app-server and their JSON forms.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tidelink::appserver {

// One thread as listed by thread/list. Decoded leniently: a null name is "", and a source that is
// an object ({"subAgent": ...}, {"custom": ...}) becomes the name of its kind, so one unusual thread
// never spoils a whole list.
struct ThreadSummary {
  std::string id;
  std::string name;
  std::string preview;
  std::string cwd;
  int64_t updated_at = 0;
  std::string source;
  std::string status_type;

  // The name when it is not empty, else the preview.
  const std::string& Title() const { return name.empty() ? preview : name; }
  // {"id","name","preview","cwd","updatedAt","source","status":{"type"}}: exactly these seven.
  void AppendJson(std::string& out) const;
};

struct ThreadListResult {
  std::vector<ThreadSummary> data;
  std::string next_cursor;
};

struct ThreadListParams {
  int64_t limit = 0;       // omitted when 0
  std::string cursor;      // omitted when empty
  std::string search_term; // omitted when empty
  bool archived = false;   // always written
  std::string ToJson() const;
};

struct ThreadStartParams {
  std::string cwd, sandbox, approval_policy;  // each omitted when empty
  bool ephemeral = false;                     // omitted when false
  std::string ToJson() const;
};

struct InputItem {
  enum class Kind { kText, kImage } kind = Kind::kText;
  std::string value;  // the text, or the image URL
};

struct TurnStartParams {
  std::string thread_id;
  std::vector<InputItem> input;
  std::string approval_policy, approvals_reviewer;
  std::string sandbox_policy;  // raw JSON, omitted when empty
  std::string cwd, model, effort, summary, service_tier;
  std::string ToJson() const;
};

struct DeltaNotification {
  std::string delta, item_id, thread_id, turn_id;
};

util::Result<ThreadListResult> DecodeThreadList(std::string_view result);
// The "id" inside "thread" of a thread/start result.
util::Result<std::string> DecodeThreadStartID(std::string_view result);
// Best effort: members of the wrong type are left empty.
DeltaNotification DecodeDelta(std::string_view params);

}  // namespace tidelink::appserver
