/*
 * Encodes request parameters into JSON text by building strings directly, and decodes app-server
 * results with Boost.JSON. The encoders quote every string with AppendJsonQuoted and leave out
 * optional members that are empty. The decoders parse once through Parse and then check each
 * member's type: a wrong type is an error, while a null or absent member becomes an empty value.
 * DecodeThreadList runs DecodeSummary on each array element. DecodeDelta never fails; it returns
 * whatever it could read.
 */
#include "appserver/protocol.h"

#include <boost/json.hpp>

#include "util/json_raw.h"

namespace tidelink::appserver {

namespace json = boost::json;
using util::AppendJsonQuoted;

namespace {

// Uses the error_code overload, so malformed text becomes an error result carrying the parser's
// message instead of an exception.
util::Result<json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return util::Errorf(ec.message());
  return v;
}

// A member that must be a string when present; null and absent give "".
bool StringMember(const json::object& o, std::string_view key, std::string& out,
                  std::string& err) {
  auto it = o.find(key);
  // Absent or null leaves out untouched, so out stays empty only because every caller passes a
  // freshly defaulted string.
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) {
    err = "json: cannot unmarshal " + std::string(key) + " into a string";
    return false;
  }
  out = std::string(it->value().as_string());
  return true;
}

util::Result<ThreadSummary> DecodeSummary(const json::value& v) {
  ThreadSummary s;
  // A null element yields an all-empty summary with updated_at 0, not an error.
  if (v.is_null()) return s;
  if (!v.is_object()) return util::Errorf("json: thread summary is not an object");
  const auto& o = v.as_object();
  std::string err;
  // Short-circuits, so the first mistyped member stops decoding and err holds only its message.
  if (!StringMember(o, "id", s.id, err) || !StringMember(o, "name", s.name, err) ||
      !StringMember(o, "preview", s.preview, err) || !StringMember(o, "cwd", s.cwd, err))
    return util::Errorf(err);
  if (auto it = o.find("updatedAt"); it != o.end() && !it->value().is_null()) {
    const auto& u = it->value();
    // Accepts an int64, or a uint64 within int64 range; a double such as 1.5, a string or a
    // boolean is an error.
    if (u.is_int64()) {
      s.updated_at = u.as_int64();
    } else if (u.is_uint64() && u.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      s.updated_at = static_cast<int64_t>(u.as_uint64());
    } else {
      return util::Errorf("json: cannot unmarshal updatedAt into an int64");
    }
  }
  // A string is kept as is. A non-empty object gives its first key, so {"subAgent":{...}} becomes
  // "subAgent". Null, numbers, arrays and {} leave source empty without an error.
  if (auto it = o.find("source"); it != o.end()) {
    const auto& src = it->value();
    if (src.is_string()) {
      s.source = std::string(src.as_string());
    } else if (src.is_object() && !src.as_object().empty()) {
      // {"subAgent": {...}} or {"custom": "..."}: the kind is the object's (single) key.
      s.source = std::string(src.as_object().begin()->key());
    }
  }
  // A status that is not an object is ignored, but a status object whose type is not a string
  // fails the summary.
  if (auto it = o.find("status"); it != o.end() && it->value().is_object()) {
    const auto& st = it->value().as_object();
    if (!StringMember(st, "type", s.status_type, err)) return util::Errorf(err);
  }
  return s;
}

}  // namespace

// Always writes all seven members, writing empty strings as "" rather than leaving them out;
// updatedAt is written as a bare decimal.
void ThreadSummary::AppendJson(std::string& out) const {
  out += "{\"id\":";
  AppendJsonQuoted(out, id);
  out += ",\"name\":";
  AppendJsonQuoted(out, name);
  out += ",\"preview\":";
  AppendJsonQuoted(out, preview);
  out += ",\"cwd\":";
  AppendJsonQuoted(out, cwd);
  out += ",\"updatedAt\":";
  out += std::to_string(updated_at);
  out += ",\"source\":";
  AppendJsonQuoted(out, source);
  out += ",\"status\":{\"type\":";
  AppendJsonQuoted(out, status_type);
  out += "}}";
}

std::string ThreadListParams::ToJson() const {
  std::string out = "{";
  // The trailing commas are harmless because archived always follows and closes the object. For
  // example, limit 20 gives {"limit":20,"archived":false}.
  if (limit != 0) out += "\"limit\":" + std::to_string(limit) + ",";
  if (!cursor.empty()) {
    out += "\"cursor\":";
    AppendJsonQuoted(out, cursor);
    out += ",";
  }
  if (!search_term.empty()) {
    out += "\"searchTerm\":";
    AppendJsonQuoted(out, search_term);
    out += ",";
  }
  out += archived ? "\"archived\":true}" : "\"archived\":false}";
  return out;
}

namespace {
// Skips empty values; first tracks whether a leading comma is needed and is cleared once any
// member is written.
void AddString(std::string& out, bool& first, const char* key, const std::string& v) {
  if (v.empty()) return;
  out += first ? "" : ",";
  first = false;
  out += '"';
  out += key;
  out += "\":";
  AppendJsonQuoted(out, v);
}
}  // namespace

std::string ThreadStartParams::ToJson() const {
  std::string out = "{";
  bool first = true;
  AddString(out, first, "cwd", cwd);
  AddString(out, first, "sandbox", sandbox);
  AddString(out, first, "approvalPolicy", approval_policy);
  // Shares the first flag with AddString, so all-empty params with ephemeral false encode as {}.
  if (ephemeral) out += first ? "\"ephemeral\":true" : ",\"ephemeral\":true";
  out += "}";
  return out;
}

std::string TurnStartParams::ToJson() const {
  // threadId and input are always written, even when empty, so the object never starts without a
  // member.
  std::string out = "{\"threadId\":";
  AppendJsonQuoted(out, thread_id);
  out += ",\"input\":[";
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i) out += ",";
    if (input[i].kind == InputItem::Kind::kText) {
      out += "{\"type\":\"text\",\"text\":";
    } else {
      out += "{\"type\":\"image\",\"url\":";
    }
    AppendJsonQuoted(out, input[i].value);
    out += "}";
  }
  out += "]";
  // False because threadId is already written, so every later member gets a leading comma.
  bool first = false;
  AddString(out, first, "approvalPolicy", approval_policy);
  AddString(out, first, "approvalsReviewer", approvals_reviewer);
  // Inserted verbatim, without quoting; the caller must supply valid JSON or the whole request is
  // malformed.
  if (!sandbox_policy.empty()) {
    out += ",\"sandboxPolicy\":";
    out += sandbox_policy;
  }
  AddString(out, first, "cwd", cwd);
  AddString(out, first, "model", model);
  AddString(out, first, "effort", effort);
  AddString(out, first, "summary", summary);
  AddString(out, first, "serviceTier", service_tier);
  out += "}";
  return out;
}

util::Result<ThreadListResult> DecodeThreadList(std::string_view result) {
  auto v = Parse(result);
  if (!v) return v.error();
  ThreadListResult r;
  // A null result is an empty list, not an error.
  if (v->is_null()) return r;
  if (!v->is_object()) return util::Errorf("json: thread/list result is not an object");
  const auto& o = v->as_object();
  if (auto it = o.find("data"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return util::Errorf("json: thread/list data is not an array");
    // One element that fails DecodeSummary fails the whole list.
    for (const auto& e : it->value().as_array()) {
      auto s = DecodeSummary(e);
      if (!s) return s.error();
      r.data.push_back(std::move(s.value()));
    }
  }
  // A nextCursor that is missing, null or not a string leaves next_cursor empty.
  if (auto it = o.find("nextCursor"); it != o.end() && it->value().is_string())
    r.next_cursor = std::string(it->value().as_string());
  return r;
}

util::Result<std::string> DecodeThreadStartID(std::string_view result) {
  auto v = Parse(result);
  if (!v) return v.error();
  // A null result, or a missing or null thread, returns "" as success, which looks the same as an
  // empty id.
  if (v->is_null()) return std::string();
  if (!v->is_object()) return util::Errorf("json: thread/start result is not an object");
  const auto& o = v->as_object();
  auto it = o.find("thread");
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_object()) return util::Errorf("json: thread/start thread is not an object");
  std::string id, err;
  if (!StringMember(it->value().as_object(), "id", id, err)) return util::Errorf(err);
  return id;
}

DeltaNotification DecodeDelta(std::string_view params) {
  DeltaNotification d;
  auto v = Parse(params);
  // Unparseable or non-object params give an all-empty record; each member is read on its own, and
  // the errors in err are ignored.
  if (!v || !v->is_object()) return d;
  const auto& o = v->as_object();
  std::string err;
  StringMember(o, "delta", d.delta, err);
  StringMember(o, "itemId", d.item_id, err);
  StringMember(o, "threadId", d.thread_id, err);
  StringMember(o, "turnId", d.turn_id, err);
  return d;
}

}  // namespace tidelink::appserver
