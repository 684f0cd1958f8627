#include "bridge/inbound.h"

#include <array>
#include <charconv>

#include "bridge/json_scan.h"

namespace tidelink::bridge {
namespace {

enum class Field {
  kNone,
  kType,
  kThreadId,
  kTurnId,
  kText,
  kImages,
  kCwd,
  kId,
  kDecision,
  kPushToken,
  kPlatform,
  kEffort,
  kModel,
  kSpeed,
  kApproval,
  kLimit,
};

struct FieldName {
  std::string_view name;
  Field field;
};

constexpr std::array<FieldName, 15> kFields = {{
    {"type", Field::kType},
    {"threadId", Field::kThreadId},
    {"turnId", Field::kTurnId},
    {"text", Field::kText},
    {"images", Field::kImages},
    {"cwd", Field::kCwd},
    {"id", Field::kId},
    {"decision", Field::kDecision},
    {"pushToken", Field::kPushToken},
    {"platform", Field::kPlatform},
    {"effort", Field::kEffort},
    {"model", Field::kModel},
    {"speed", Field::kSpeed},
    {"approval", Field::kApproval},
    {"limit", Field::kLimit},
}};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether key equals name under Unicode simple case folding, as Go matches member names. name is
// ASCII, so besides ASCII letter case only two runes can match: KELVIN SIGN (U+212A) folds to
// "k" and LATIN SMALL LETTER LONG S (U+017F) folds to "s".
bool EqualFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char n : name) {
    if (i >= key.size()) return false;
    const char ln = LowerAscii(n);
    if (ln == 'k' && key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      i += 3;
      continue;
    }
    if (ln == 's' && key.compare(i, 2, "\xC5\xBF") == 0) {
      i += 2;
      continue;
    }
    if (LowerAscii(key[i]) != ln) return false;
    ++i;
  }
  return i == key.size();
}

Field Lookup(std::string_view key) {
  for (const auto& f : kFields)
    if (f.name == key) return f.field;
  for (const auto& f : kFields)
    if (EqualFold(key, f.name)) return f.field;
  return Field::kNone;
}

class InboundVisitor {
 public:
  Inbound rec;
  bool bad = false;

  void ObjectBegin(std::size_t) {
    if (depth_ > 0) Mismatch();  // the record itself is the only object wanted
    ++depth_;
  }
  void ObjectEnd(std::size_t) { --depth_; }
  void ArrayBegin(std::size_t) {
    if (depth_ == 1 && field_ == Field::kImages) {
      rec.images.clear();
      ++depth_;
      in_images_ = true;
      return;
    }
    Mismatch();
    ++depth_;
  }
  void ArrayEnd(std::size_t) {
    --depth_;
    if (depth_ == 1) in_images_ = false;
  }
  void ElementBegin(std::size_t) {}
  void ElementEnd(std::size_t) {}

  void Key(std::string_view raw, bool escaped) {
    if (depth_ != 1) return;
    if (!escaped) {
      field_ = Lookup(raw);
      return;
    }
    std::string key;
    json::Unescape(raw, key);
    field_ = Lookup(key);
  }

  void String(std::string_view raw, bool escaped) {
    std::string* dst = nullptr;
    if (depth_ == 2 && in_images_) {
      dst = &rec.images.emplace_back();
    } else if (depth_ == 1) {
      dst = TextField();
      if (dst == nullptr) {
        if (field_ == Field::kImages || field_ == Field::kLimit) bad = true;
        return;
      }
      dst->clear();
    } else {
      if (depth_ == 0) bad = true;
      return;
    }
    (void)escaped;  // unescaped text may still hold invalid UTF-8 to replace
    json::Unescape(raw, *dst);
  }

  void Number(std::string_view raw) {
    if (depth_ == 1 && field_ == Field::kLimit) {
      if (raw.find_first_of(".eE") != std::string_view::npos) {
        bad = true;
        return;
      }
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (ec != std::errc() || end != raw.data() + raw.size()) {
        bad = true;
        return;
      }
      rec.limit = v;
      return;
    }
    Mismatch();
  }

  void Literal(char c) {
    if (c != 'n') {
      Mismatch();
      return;
    }
    // null: an empty record at the top, an empty image, no images; other fields keep their value.
    if (depth_ == 2 && in_images_) {
      rec.images.emplace_back();
    } else if (depth_ == 1 && field_ == Field::kImages) {
      rec.images.clear();
    }
  }

 private:
  // A value that is neither a string, null, an "images" array nor the record object: wrong at the
  // top, for any known field and as an image; ignored inside unknown members.
  void Mismatch() {
    if (depth_ == 0 || (depth_ == 1 && field_ != Field::kNone) || (depth_ == 2 && in_images_))
      bad = true;
  }

  std::string* TextField() {
    switch (field_) {
      case Field::kType:
        return &rec.type;
      case Field::kThreadId:
        return &rec.thread_id;
      case Field::kTurnId:
        return &rec.turn_id;
      case Field::kText:
        return &rec.text;
      case Field::kCwd:
        return &rec.cwd;
      case Field::kId:
        return &rec.id;
      case Field::kDecision:
        return &rec.decision;
      case Field::kPushToken:
        return &rec.push_token;
      case Field::kPlatform:
        return &rec.platform;
      case Field::kEffort:
        return &rec.effort;
      case Field::kModel:
        return &rec.model;
      case Field::kSpeed:
        return &rec.speed;
      case Field::kApproval:
        return &rec.approval;
      default:
        return nullptr;
    }
  }

  int depth_ = 0;
  Field field_ = Field::kNone;
  bool in_images_ = false;
};

}  // namespace

std::optional<Inbound> decodeInbound(std::string_view frame) {
  InboundVisitor v;
  if (!json::Scan(frame, v) || v.bad) return std::nullopt;
  return std::move(v.rec);
}

}  // namespace tidelink::bridge
