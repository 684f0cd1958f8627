/*
 * Handles JSON as raw bytes. AppendJsonQuoted builds quoted string literals, copying plain ASCII
 * in runs and escaping the rest, and JsonQuote wraps it into a fresh string. ForEachMember walks
 * one object level with the scanners SkipWs, SkipString and SkipValue, which assume valid JSON and
 * check no grammar. UnescapeKey and KeyEquals then turn the raw keys it hands out into text or
 * match them. JsonValidator wraps a simdjson DOM parser, kept in Impl between calls, and is what
 * establishes that validity beforehand.
 */
#include "util/json_raw.h"

#include <simdjson.h>

#include <cstring>

#include "util/strings.h"

namespace tidelink::util {

// kJsonPadding is what callers promise about readable bytes after a text, so it must cover the
// padding simdjson reads past the end for Valid's in-place path to stay in bounds.
static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// Only the four JSON white-space bytes count; returns end when nothing else follows.
const char* SkipWs(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

// p points at an opening quote; returns the position after the closing quote.
const char* SkipString(const char* p, const char* end) {
  ++p;
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', end - p));
    // With no closing quote the rest of the text counts as the string.
    if (q == nullptr) return end;
    // Count the backslashes right before the quote: an odd number escapes it.
    const char* b = q;
    while (b > p && b[-1] == '\\') --b;
    // In "a\\" the quote follows two backslashes, an even count, so it closes the string; in "a\""
    // one backslash escapes it and the search resumes after that quote.
    if (((q - b) & 1) == 0) return q + 1;
    p = q + 1;
  }
  return end;
}

// Skips one valid JSON value starting at p.
const char* SkipValue(const char* p, const char* end) {
  if (p >= end) return end;
  if (*p == '"') return SkipString(p, end);
  // Brackets are counted with strings jumped over whole, so brackets inside strings do not count;
  // the opening bracket itself raises depth to 1, and in "[1,[2]]" depth goes 1, 2, 1, 0 and
  // returns after the last ']'.
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (p < end) {
      char c = *p;
      if (c == '"') {
        p = SkipString(p, end);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return end;
  }
  // Numbers, true, false and null end at the next delimiter or white space; their spelling is not
  // checked.
  while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' &&
         *p != '\r')
    ++p;
  return p;
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Sized for the case where nothing needs escaping.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A plain byte is printable ASCII other than the quote, the backslash and the three
    // HTML-sensitive characters.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      // Copy a run of plain ASCII at once.
      std::size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
      ++i;
      continue;
    }
    auto [cp, n] = DecodeRune(s.substr(i));
    if (cp == kRuneError && n == 1) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Only these two line separators are escaped; every other valid rune is copied as its UTF-8
    // bytes.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendJsonQuoted(out, s);
  return out;
}

bool ForEachMember(std::string_view obj,
                   const std::function<void(std::string_view, std::string_view)>& fn) {
  const char* p = obj.data();
  const char* end = p + obj.size();
  p = SkipWs(p, end);
  // Leading white space is skipped, and anything but '{' next means the text is not an object.
  if (p >= end || *p != '{') return false;
  ++p;
  for (;;) {
    p = SkipWs(p, end);
    if (p >= end) return false;
    if (*p == '}') return true;
    // Commas are stepped over wherever they appear instead of being required between members.
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != '"') return false;
    const char* key_end = SkipString(p, end);
    // The view runs from after the opening quote to before the closing one, with escapes left as
    // written.
    std::string_view key(p + 1, static_cast<std::size_t>(key_end - p - 2));
    p = SkipWs(key_end, end);
    if (p >= end || *p != ':') return false;
    p = SkipWs(p + 1, end);
    const char* v_end = SkipValue(p, end);
    // The value's bounds come from SkipValue, so for {"a": [1, 2] } fn gets key a and value "[1,
    // 2]"; members already passed to fn stay passed even if a later member makes the call return
    // false.
    fn(key, std::string_view(p, static_cast<std::size_t>(v_end - p)));
    p = v_end;
  }
}

// Without a backslash the key is copied as it is; a lone trailing backslash is kept as a plain
// character.
std::string UnescapeKey(std::string_view raw_key) {
  if (raw_key.find('\\') == std::string_view::npos) return std::string(raw_key);
  std::string out;
  for (std::size_t i = 0; i < raw_key.size(); ++i) {
    char c = raw_key[i];
    if (c != '\\' || i + 1 >= raw_key.size()) {
      out.push_back(c);
      continue;
    }
    char e = raw_key[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        auto hex4 = [&](std::size_t at, unsigned& v) {
          if (at + 4 > raw_key.size()) return false;
          v = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            char h = raw_key[at + k];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= h - '0';
            else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
            else return false;
          }
          return true;
        };
        unsigned cp = 0;
        // With fewer than four hex digits, a replacement character is appended and i stays on the
        // 'u', so the characters after it are copied as ordinary text.
        if (!hex4(i + 1, cp)) {
          out += "\xEF\xBF\xBD";
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < raw_key.size() && raw_key[i + 1] == '\\' &&
            raw_key[i + 2] == 'u') {
          unsigned lo = 0;
          if (hex4(i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // A surrogate left unpaired becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        AppendRune(out, cp);
        break;
      }
      default: out.push_back(e);
    }
  }
  return out;
}

// Only A-Z are folded; every other byte must match exactly, so "Name" equals "nAME" but a UTF-8
// "É" never equals "é".
bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct JsonValidator::Impl {
  simdjson::dom::parser parser;
  simdjson::padded_string scratch;
};

JsonValidator::JsonValidator() : impl_(std::make_unique<Impl>()) {}
JsonValidator::~JsonValidator() = default;

bool JsonValidator::Valid(std::string_view text, std::size_t padded_tail) {
  // With enough readable bytes after the text it is parsed in place; otherwise simdjson copies it
  // into a padded buffer first. Each call replaces the previous parse result held in the parser.
  if (padded_tail >= simdjson::SIMDJSON_PADDING) {
    return impl_->parser.parse(text.data(), text.size(), false).error() == simdjson::SUCCESS;
  }
  return impl_->parser.parse(text.data(), text.size(), true).error() == simdjson::SUCCESS;
}

}  // namespace tidelink::util
