// The message a phone sends: one JSON object per WebSocket text frame, decoded into a flat record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink::bridge {

// One phone message. Absent or null members leave a field empty ("", no images, limit 0).
struct Inbound {
  std::string type;                 // "type": selects the operation
  std::string thread_id;            // "threadId"
  std::string turn_id;              // "turnId"
  std::string text;                 // "text"
  std::vector<std::string> images;  // "images"
  std::string cwd;                  // "cwd"
  std::string id;                   // "id": approval id
  std::string decision;             // "decision"
  std::string push_token;           // "pushToken"
  std::string platform;             // "platform"
  std::string effort;               // "effort"
  std::string model;                // "model"
  std::string speed;                // "speed"
  std::string approval;             // "approval"
  int64_t limit = 0;                // "limit"

  bool operator==(const Inbound&) const = default;
};

// Decodes one frame as Go's encoding/json decodes into the record; std::nullopt when the frame is
// undecodable (the connection is then closed). Rules:
// - exactly one JSON value, white space around it allowed; it must be an object, or null (which
//   gives an empty record); any other value or malformed JSON is undecodable;
// - member names match fields whatever their letter case ("THREADID" fills thread_id); for a
//   name given twice the last one wins; unknown members are ignored whatever their value;
// - null leaves a field as it is; a text field given a number, boolean, object or array is
//   undecodable; "images" must be an array whose elements are strings or null (giving "");
//   "limit" must be an integer literal within int64 ("1.0", "1e2", "5" are undecodable);
// - strings are unescaped fully; broken \u surrogates and invalid UTF-8 bytes become U+FFFD.
std::optional<Inbound> decodeInbound(std::string_view frame);

}  // namespace tidelink::bridge
