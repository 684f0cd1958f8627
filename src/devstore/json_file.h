// The file side shared by the registry and the pending store: reading an array of flat records
// of text members, writing indented JSON through a private atomic write.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tidelink::devstore {

// Decodes text as a JSON array (or null: no records) of objects (or null: an all-empty record)
// whose members named in `names` (matched whatever their letter case; the last of repeated
// members wins; unknown members ignored) are strings or null. Calls on_record once per element
// with one value per name, "" when absent or null. Errors: "<label>: <why>".
util::Result<void> DecodeRecords(
    std::string_view text, const std::vector<std::string_view>& names, std::string_view label,
    const std::function<void(std::vector<std::string>& values)>& on_record);

// One record as an indented JSON object at array depth: members in the given order.
void AppendRecord(std::string& out,
                  const std::vector<std::pair<std::string_view, std::string_view>>& members);

// Creates the file's folder (0700) and writes text to it privately and atomically.
util::Result<void> WriteJSONAtomic(const std::string& path, std::string_view text);

}  // namespace tidelink::devstore
