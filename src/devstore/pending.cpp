/*
 * Keeps one-time pairing ids in a JSON file. Each change takes the in-process mutex, then the file
 * lock, then loads the file, edits the list and rewrites it whole. The file lock is held until the
 * write has finished. Expiry compares the given now with the parsed expiresAt, so stale entries
 * are dropped on any later add or consume rather than by a timer.
 */
#include "devstore/pending.h"

#include <algorithm>

#include "devstore/json_file.h"
#include "platform/files.h"
#include "util/rfc3339.h"

namespace tidelink::devstore {

bool IsExpired(const Pending& p, Clock::time_point now) {
  auto at = util::ParseRFC3339(p.expires_at);
  // An expiry that does not parse never expires.
  if (!at) return false;
  // The comparison is strict: at exactly the expiry instant the entry is still valid.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(now) > *at;
}

std::vector<Pending> PurgeExpired(std::vector<Pending> list, Clock::time_point now) {
  std::vector<Pending> out;
  out.reserve(list.size());
  for (auto& p : list) {
    if (!IsExpired(p, now)) out.push_back(std::move(p));
  }
  return out;
}

util::Result<std::vector<Pending>> LoadPending(const std::string& path) {
  std::vector<Pending> out;
  auto text = platform::ReadFileIfExists(path);
  if (!text) return text.error();
  // A missing file (an empty optional) or a zero-length file gives an empty list instead of a
  // parse error.
  if (!text.value() || text.value()->empty()) return out;
  static const std::vector<std::string_view> kNames = {"pairingId", "expiresAt"};
  auto r = DecodeRecords(**text, kNames, "devstore: pending-pairings.json",
                         [&](std::vector<std::string>& v) {
                           // Indices follow kNames: v[0] is pairingId, v[1] is expiresAt.
                           out.push_back(Pending{std::move(v[0]), std::move(v[1])});
                         });
  if (!r) return r.error();
  return out;
}

std::string EncodePending(const std::vector<Pending>& list) {
  // An empty list is written as "[]" with no newlines, so it is not "[\n\n]".
  if (list.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.append(",\n");
    AppendRecord(out, {{"pairingId", list[i].pairing_id}, {"expiresAt", list[i].expires_at}});
  }
  out.append("\n]");
  return out;
}

namespace {

// Holds the process-local and the cross-process lock for one read-modify-write cycle.
util::Result<platform::FileLock> LockFileFor(const std::string& path) {
  // The folder is created first so that the lock file beside the data file can be created in it.
  if (auto r = platform::MkdirAllPrivate(platform::DirName(path)); !r) return r.error();
  return platform::FileLock::Acquire(path + ".lock");
}

}  // namespace

util::Result<void> PendingStore::AddPending(std::string pairing_id, Clock::duration ttl,
                                            Clock::time_point now) {
  // The mutex is taken before the file lock, and both are held until return, so the load and the
  // write form one cycle.
  std::lock_guard lk(mu_);
  auto lock = LockFileFor(path_);
  if (!lock) return lock.error();
  auto list = LoadPending(path_);
  if (!list) return list.error();
  std::vector<Pending> kept = PurgeExpired(std::move(list.value()), now);
  // With a 5-minute ttl at 10:00:00 local time, the entry expires at 10:05:00.
  kept.push_back(Pending{std::move(pairing_id), util::FormatRFC3339Local(now + ttl)});
  return WriteJSONAtomic(path_, EncodePending(kept));
}

util::Result<void> PendingStore::Consume(std::string_view pairing_id, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto lock = LockFileFor(path_);
  if (!lock) return lock.error();
  auto list = LoadPending(path_);
  if (!list) return list.error();
  auto& entries = list.value();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Pending& p) { return p.pairing_id == pairing_id; });
  // An unknown id returns before any write, so expired entries stay in the file until the next
  // change.
  if (it == entries.end()) return util::Error{kErrUnknownPairing};
  const bool expired = IsExpired(*it, now);
  // The entry is erased before the expiry result is returned, so an expired id is removed and
  // written out all the same.
  entries.erase(it);
  if (auto w = WriteJSONAtomic(path_, EncodePending(PurgeExpired(std::move(entries), now))); !w) {
    return w;
  }
  if (expired) return util::Error{kErrPairingExpired};
  return {};
}

}  // namespace tidelink::devstore
