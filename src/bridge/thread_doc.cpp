#include "bridge/thread_doc.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "bridge/json_scan.h"

namespace tidelink::bridge {
namespace {

constexpr std::size_t kStatsDepth = 8;  // deepest object counted
// The item types reported, in the order of the summary.
constexpr std::array<std::string_view, 7> kItemTypes = {
    "userMessage", "agentMessage",     "localImage", "fileChange",
    "reasoning",   "commandExecution", "update"};

int ItemTypeIndex(std::string_view s) {
  for (std::size_t i = 0; i < kItemTypes.size(); ++i)
    if (kItemTypes[i] == s) return static_cast<int>(i);
  return -1;
}

// Decoded text of a key or string value when it is short enough to be one of the names we look
// for; longer texts never match, so they are not decoded.
bool Decoded(std::string_view raw, bool escaped, std::string& scratch, std::string_view& out) {
  if (!escaped) {
    out = raw;
    return true;
  }
  if (raw.size() > 6 * 16) return false;
  scratch.clear();
  json::Unescape(raw, scratch);
  out = scratch;
  return true;
}

// One candidate turn list: its brackets, its length, and where its last elements sit.
struct TurnList {
  bool is_array = false;
  std::size_t open = 0;   // offset of '['
  std::size_t close = 0;  // offset of ']'
  int64_t count = 0;
  std::vector<std::pair<std::size_t, std::size_t>> ring;  // [begin, end) of the last elements

  void Reset(bool array, std::size_t at) {
    is_array = array;
    open = at;
    close = at;
    count = 0;
    ring.clear();
  }
};

// Roles of the value that follows a member name.
enum Role : uint8_t {
  kType = 1,         // "type" of an object within stats depth
  kTurns = 2,        // "turns" of an object within stats depth
  kTopTurns = 4,     // "turns" of the top-level object
  kThreadTurns = 8,  // "turns" of the top-level "thread" object
  kThread = 16,      // "thread" of the top-level object
};

struct Frame {
  bool is_object = false;
  bool is_thread = false;    // the top-level "thread" object
  uint8_t pending = 0;       // object: role of the member value being read
  uint8_t role = 0;          // role of this container in its parent
  int8_t type_index = -1;    // object: the item type of its last "type" member, -1 if none
  int64_t n = -1;            // object: length of its last "turns" array (-1 if none); array: count
  uint64_t seq = 0;          // object: its place in document order
  TurnList* list = nullptr;  // array: the candidate turn list it is
};

class ThreadVisitor {
 public:
  // ring_capacity 0 records no turn positions (stats only).
  explicit ThreadVisitor(std::size_t ring_capacity) : ring_capacity_(ring_capacity) {
    frames_.reserve(64);
  }

  void ObjectBegin(std::size_t) {
    const uint8_t role = TakeRole();
    Apply(role, ValueKind::kObject, {}, false);
    if (frames_.empty()) root_is_object_ = true;
    Frame f;
    f.is_object = true;
    f.is_thread = (role & kThread) != 0;
    f.role = role;
    f.seq = next_seq_++;
    frames_.push_back(f);
  }

  void ObjectEnd(std::size_t) {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (frames_.size() > kStatsDepth) return;
    if (f.type_index >= 0) ++counts_[static_cast<std::size_t>(f.type_index)];
    if (f.n > 0 && f.seq < first_turns_seq_) {
      first_turns_seq_ = f.seq;
      first_turns_len_ = f.n;
    }
  }

  void Key(std::string_view raw, bool escaped) {
    Frame& obj = frames_.back();
    const std::size_t depth = frames_.size() - 1;
    obj.pending = 0;
    const bool stats = depth <= kStatsDepth;
    const bool tail = ring_capacity_ > 0 && (depth == 0 || obj.is_thread);
    if (!stats && !tail) return;
    std::string_view name;
    if (!Decoded(raw, escaped, scratch_, name)) return;
    if (name == "type") {
      if (stats) obj.pending = kType;
    } else if (name == "turns") {
      obj.pending = stats ? kTurns : 0;
      if (tail) obj.pending |= depth == 0 ? kTopTurns : kThreadTurns;
    } else if (name == "thread" && tail && depth == 0) {
      obj.pending = kThread;
    }
  }

  void ArrayBegin(std::size_t at) {
    const uint8_t role = TakeRole();
    Apply(role, ValueKind::kArray, {}, false, at);
    Frame f;
    f.role = role;
    f.n = 0;
    if (role & kTopTurns) f.list = &top_;
    if (role & kThreadTurns) f.list = &thread_;
    frames_.push_back(f);
  }

  void ArrayEnd(std::size_t at) {
    const Frame f = frames_.back();
    frames_.pop_back();
    if ((f.role & kTurns) && !frames_.empty()) frames_.back().n = f.n;
    if (f.list != nullptr) {
      f.list->close = at;
      f.list->count = f.n;
    }
  }

  void ElementBegin(std::size_t at) {
    Frame& arr = frames_.back();
    ++arr.n;
    if (arr.list == nullptr) return;
    auto& ring = arr.list->ring;
    const auto slot = static_cast<std::size_t>(arr.n - 1) % ring_capacity_;
    if (slot == ring.size()) {
      ring.emplace_back(at, at);
    } else {
      ring[slot] = {at, at};
    }
  }

  void ElementEnd(std::size_t at) {
    const Frame& arr = frames_.back();
    if (arr.list == nullptr) return;
    arr.list->ring[static_cast<std::size_t>(arr.n - 1) % ring_capacity_].second = at;
  }

  void String(std::string_view raw, bool escaped) {
    Apply(TakeRole(), ValueKind::kString, raw, escaped);
  }
  void Number(std::string_view) { Apply(TakeRole(), ValueKind::kOther, {}, false); }
  void Literal(char) { Apply(TakeRole(), ValueKind::kOther, {}, false); }

  bool root_is_object() const { return root_is_object_; }

  // The turn list that cutting works on, or nullptr when there is none.
  const TurnList* Container() const {
    if (thread_is_object_ && thread_has_turns_) return thread_.is_array ? &thread_ : nullptr;
    return top_.is_array ? &top_ : nullptr;
  }

  ThreadStats Stats() const {
    ThreadStats s;
    s.turns = first_turns_len_;
    for (std::size_t i = 0; i < kItemTypes.size(); ++i) {
      const int64_t c = counts_[i];
      if (c == 0) continue;
      if (!s.summary.empty()) s.summary += ',';
      s.summary += kItemTypes[i];
      s.summary += '=';
      s.summary += std::to_string(c);
    }
    if (s.summary.empty()) s.summary = "none";
    return s;
  }

 private:
  enum class ValueKind { kObject, kArray, kString, kOther };

  uint8_t TakeRole() {
    if (frames_.empty() || !frames_.back().is_object) return 0;
    return std::exchange(frames_.back().pending, 0);
  }

  // Records what a member value with the given role means to its object, the latest member of a
  // name replacing earlier ones.
  void Apply(uint8_t role, ValueKind kind, std::string_view raw, bool escaped, std::size_t at = 0) {
    if (role == 0) return;
    Frame& obj = frames_.back();
    if (role & kType) {
      obj.type_index = -1;
      std::string_view text;
      if (kind == ValueKind::kString && Decoded(raw, escaped, scratch_, text))
        obj.type_index = static_cast<int8_t>(ItemTypeIndex(text));
    }
    if (role & kTurns) obj.n = -1;  // set when the array ends
    if (role & kTopTurns) top_.Reset(kind == ValueKind::kArray, at);
    if (role & kThreadTurns) {
      thread_has_turns_ = true;
      thread_.Reset(kind == ValueKind::kArray, at);
    }
    if (role & kThread) {
      thread_is_object_ = kind == ValueKind::kObject;
      thread_has_turns_ = false;
      thread_.Reset(false, 0);
    }
  }

  std::size_t ring_capacity_;
  std::vector<Frame> frames_;
  std::string scratch_;
  std::array<int64_t, 7> counts_{};
  uint64_t next_seq_ = 0;
  uint64_t first_turns_seq_ = std::numeric_limits<uint64_t>::max();
  int64_t first_turns_len_ = 0;
  bool root_is_object_ = false;
  bool thread_is_object_ = false;
  bool thread_has_turns_ = false;
  TurnList top_;
  TurnList thread_;
};

// Scans doc, cutting it when 0 < limit < the turns it holds. Returns false for invalid JSON.
bool ScanThread(std::string_view doc, int64_t limit, TailCut& tail, ThreadVisitor& v) {
  if (!json::Scan(doc, v)) return false;
  if (limit <= 0 || !v.root_is_object()) return true;
  const TurnList* list = v.Container();
  if (list == nullptr) return true;
  tail.total = list->count;
  if (limit >= list->count) return true;

  const auto keep = static_cast<std::size_t>(limit);
  const auto total = static_cast<std::size_t>(list->count);
  const std::size_t cap = list->ring.size();
  std::size_t size = list->open + 1 + (doc.size() - list->close) + keep - 1;
  for (std::size_t i = total - keep; i < total; ++i) {
    const auto& [b, e] = list->ring[i % cap];
    size += e - b;
  }
  std::string& out = tail.doc;
  out.reserve(size);
  out.append(doc.data(), list->open + 1);
  for (std::size_t i = total - keep; i < total; ++i) {
    const auto& [b, e] = list->ring[i % cap];
    if (i != total - keep) out += ',';
    out.append(doc.data() + b, e - b);
  }
  out.append(doc.data() + list->close, doc.size() - list->close);
  tail.cut = true;
  return true;
}

// Turn positions worth keeping: the last `limit` ones, and never more than the document could
// hold (every element takes at least one byte and a separator).
std::size_t RingCapacity(std::string_view doc, int64_t limit) {
  if (limit <= 0) return 0;
  const std::size_t most = doc.size() / 2 + 1;
  return static_cast<uint64_t>(limit) < most ? static_cast<std::size_t>(limit) : most;
}

}  // namespace

TailCut cutThread(std::string_view doc, int64_t limit) {
  TailCut tail;
  if (limit <= 0) return tail;
  ThreadVisitor v(RingCapacity(doc, limit));
  if (!ScanThread(doc, limit, tail, v)) return TailCut{};
  return tail;
}

TailResult tailThread(std::string_view doc, int64_t limit) {
  TailCut c = cutThread(doc, limit);
  TailResult r;
  r.cut = c.cut;
  r.total = c.total;
  r.doc = c.cut ? std::move(c.doc) : std::string(doc);
  return r;
}

ThreadStats threadStats(std::string_view doc) {
  ThreadVisitor v(0);
  if (!json::Scan(doc, v)) return ThreadStats{0, "unparseable"};
  return v.Stats();
}

ThreadRead readThread(std::string_view doc, int64_t limit) {
  ThreadRead r;
  ThreadVisitor v(RingCapacity(doc, limit));
  if (!ScanThread(doc, limit, r.tail, v)) {
    r.tail = TailCut{};
    r.stats = ThreadStats{0, "unparseable"};
    return r;
  }
  r.stats = r.tail.cut ? threadStats(r.tail.doc) : v.Stats();
  return r;
}

}  // namespace tidelink::bridge
