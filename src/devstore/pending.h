// One-time pairing ids: pending-pairings.json, one JSON array of Pending objects. The tray offers
// an id in a QR code (AddPending); the bridge redeems it once when a phone pairs (Consume). The
// file is read afresh by every operation and rewritten whole. Every read-modify-write holds an
// exclusive flock on "pending-pairings.json.lock" beside it, so a tray and a bridge changing the
// file at the same moment cannot undo each other's change.
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tidelink::devstore {

// One offered pairing; a JSON object with the members in this order.
struct Pending {
  std::string pairing_id;  // "pairingId"
  std::string expires_at;  // "expiresAt": RFC 3339 local time with whole seconds

  bool operator==(const Pending&) const = default;
};

// The fixed errors of Consume, compared by callers.
inline constexpr const char* kErrUnknownPairing = "devstore: unknown pairingId";
inline constexpr const char* kErrPairingExpired = "devstore: pairing expired";

using Clock = std::chrono::system_clock;

// Expired means: now is strictly later than expires_at. An expiry that is not a valid RFC 3339
// date-time never expires.
bool IsExpired(const Pending& p, Clock::time_point now);

// The entries not expired at now, in their order.
std::vector<Pending> PurgeExpired(std::vector<Pending> list, Clock::time_point now);

// The file's entries: a missing or zero-length file gives none; read errors are returned as they
// are and a malformed file gives "devstore: pending-pairings.json: <why>".
util::Result<std::vector<Pending>> LoadPending(const std::string& path);

// The file's text: a JSON array, two-space indentation, no trailing newline ("[]" when empty).
std::string EncodePending(const std::vector<Pending>& list);

class PendingStore {
 public:
  explicit PendingStore(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // Drops expired entries and appends {pairing_id, now + ttl}; no duplicate check. A load error
  // is returned and nothing is written. (Tray side.)
  util::Result<void> AddPending(std::string pairing_id, Clock::duration ttl, Clock::time_point now);

  // Removes the first entry with exactly this pairing id and every expired entry, and rewrites
  // the file. "devstore: unknown pairingId" when there is none (nothing written);
  // "devstore: pairing expired" when it had expired at now (it is removed all the same, so an id
  // can be tried only once); a load or write error as it is. (Bridge side.)
  util::Result<void> Consume(std::string_view pairing_id, Clock::time_point now);

 private:
  const std::string path_;
  std::mutex mu_;
};

}  // namespace tidelink::devstore
