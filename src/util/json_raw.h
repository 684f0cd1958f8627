// Working with JSON as bytes: quoting strings for output, finding the members of an object
// without building a document, and a fast validity check for large texts.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tidelink::util {

// The JSON string literal for s, quotes included. Invalid UTF-8 becomes U+FFFD; control characters,
// '"' and '\\' are escaped, and so are '<', '>', '&', U+2028 and U+2029 (as encoding/json does),
// so the output is safe to embed anywhere.
std::string JsonQuote(std::string_view s);
void AppendJsonQuoted(std::string& out, std::string_view s);

// Calls fn(key, value) for each member of the JSON object text obj, in order; key is the raw key
// text between its quotes (escapes not resolved), value the exact bytes of the member's value.
// The text must already be known to be valid JSON (see JsonValidator); returns false when obj is
// not an object. White space around obj is allowed.
bool ForEachMember(std::string_view obj,
                   const std::function<void(std::string_view key, std::string_view value)>& fn);

// The key with its escapes resolved (keys rarely hold any; then it is the same text).
std::string UnescapeKey(std::string_view raw_key);

// ASCII case-insensitive equality, the rule object keys are matched to record fields by.
bool KeyEquals(std::string_view a, std::string_view b);

// Checks that a text is exactly one valid JSON value (RFC 8259, UTF-8). Keeps its working memory
// between calls; not for concurrent use. Nesting deeper than 1024 levels counts as invalid.
class JsonValidator {
 public:
  JsonValidator();
  ~JsonValidator();
  JsonValidator(const JsonValidator&) = delete;
  JsonValidator& operator=(const JsonValidator&) = delete;

  // padded_tail: how many readable bytes follow text in memory (the check reads up to 64 bytes
  // past the end when they are there; otherwise it copies).
  bool Valid(std::string_view text, std::size_t padded_tail = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bytes of readable memory JsonValidator::Valid wants after a text to avoid copying it.
constexpr std::size_t kJsonPadding = 64;

}  // namespace tidelink::util
