/*
 * Builds outbound JSON frames as text. type and error messages are quoted and escaped with
 * AppendJsonQuoted. TypedFrame pastes member keys and values raw, so callers must pass keys that
 * need no escaping and values that are already valid JSON.
 */
#include "bridge/frames.h"

#include "util/json_raw.h"

namespace tidelink::bridge {

Frame ErrorFrame(std::string_view message) {
  std::string s = "{\"type\":\"error\",\"message\":";
  util::AppendJsonQuoted(s, message);
  s += "}";
  return MakeFrame(std::move(s));
}

Frame SessionsFrame(const std::vector<appserver::ThreadSummary>& list) {
  std::string s = "{\"type\":\"sessions\",\"data\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) s += ",";
    list[i].AppendJson(s);
  }
  s += "]}";
  return MakeFrame(std::move(s));
}

Frame TypedFrame(std::string_view type,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> raw_members) {
  // The reserve is only an estimate: 16 plus the type covers the fixed punctuation, and 4 per
  // member covers `,"":`. Escaping may still make the string grow.
  std::size_t n = 16 + type.size();
  for (const auto& [k, v] : raw_members) n += k.size() + v.size() + 4;
  std::string s;
  s.reserve(n);
  s += "{\"type\":";
  util::AppendJsonQuoted(s, type);
  for (const auto& [k, v] : raw_members) {
    s += ",\"";
    s += k;
    s += "\":";
    s += v;
  }
  s += "}";
  return MakeFrame(std::move(s));
}

}  // namespace tidelink::bridge
