/*
 * Gives the registry and pending store one way to read and write their files. DecodeRecords parses
 * an array of flat string records with simdjson and hands each record to a callback. AppendRecord
 * writes one record as indented text; the callers wrap the records in "[\n", ",\n" and "\n]".
 * WriteJSONAtomic creates the folder, then writes through the platform's private atomic write.
 */
#include "devstore/json_file.h"

#include <simdjson.h>

#include "platform/files.h"
#include "util/json_raw.h"

namespace tidelink::devstore {

util::Result<void> DecodeRecords(
    std::string_view text, const std::vector<std::string_view>& names, std::string_view label,
    const std::function<void(std::vector<std::string>& values)>& on_record) {
  auto fail = [&](std::string_view why) {
    return util::Error{std::string(label) + ": " + std::string(why)};
  };
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // The true argument lets simdjson copy the text into a padded buffer, because a string_view
  // carries no padding of its own.
  if (auto err = parser.parse(text.data(), text.size(), true).get(doc)) {
    return fail(simdjson::error_message(err));
  }
  if (doc.is_null()) return {};
  simdjson::dom::array arr;
  if (doc.get_array().get(arr)) return fail("not a JSON array");
  // One vector is reused for every element and cleared first, so absent members come out as ""
  // even if on_record moved values out.
  std::vector<std::string> values(names.size());
  for (simdjson::dom::element el : arr) {
    for (auto& v : values) v.clear();
    if (!el.is_null()) {
      simdjson::dom::object obj;
      if (el.get_object().get(obj)) return fail("array element is not an object");
      for (auto field : obj) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          // Each member is checked against the names, and the first match stops the search. A
          // later repeated member overwrites the earlier value, while a null member leaves the
          // value untouched.
          if (!util::KeyEquals(field.key, names[i])) continue;
          if (field.value.is_null()) break;
          std::string_view s;
          if (field.value.get_string().get(s)) {
            return fail("member \"" + std::string(names[i]) + "\" is not a string");
          }
          values[i].assign(s);
          break;
        }
      }
    }
    // This is called for null elements too, with every value "".
    on_record(values);
  }
  return {};
}

void AppendRecord(std::string& out,
                  const std::vector<std::pair<std::string_view, std::string_view>>& members) {
  // Two members produce "  {\n    \"pairingId\": \"p1\",\n    \"expiresAt\": \"…\"\n  }".
  out.append("  {");
  for (std::size_t i = 0; i < members.size(); ++i) {
    out.append(i == 0 ? "\n    " : ",\n    ");
    util::AppendJsonQuoted(out, members[i].first);
    out.append(": ");
    util::AppendJsonQuoted(out, members[i].second);
  }
  out.append(members.empty() ? "}" : "\n  }");
}

util::Result<void> WriteJSONAtomic(const std::string& path, std::string_view text) {
  if (auto r = platform::MkdirAllPrivate(platform::DirName(path)); !r) return r;
  return platform::WriteFileAtomicPrivate(path, text);
}

}  // namespace tidelink::devstore
