/*
 * Keeps the paired devices in memory, keyed by key id, in step with a JSON file. Open builds the
 * store and loads it through Reload. Lookup and All copy devices out under a shared lock. Add
 * changes the map and rewrites the whole file under the exclusive lock. PSK text is zeroed with
 * sodium_memzero when a Device is destroyed and in the buffers that hold file text, both when
 * reading and when writing.
 */
#include "devstore/store.h"

#include <cstdlib>
#include <mutex>

#include <sodium.h>

#include "devstore/json_file.h"
#include "platform/files.h"

namespace tidelink::devstore {

namespace {
void WipeText(std::string& s) {
  // sodium_memzero is used so the zeroing is not removed as a dead store.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}
}  // namespace

Device::Device(std::string key_id_, std::string name_, std::string device_pub_,
               std::string account_, std::string psk_, std::string added_)
    : key_id(std::move(key_id_)),
      name(std::move(name_)),
      device_pub(std::move(device_pub_)),
      account(std::move(account_)),
      psk(std::move(psk_)),
      added(std::move(added_)) {}

Device::~Device() { WipeText(psk); }

util::Result<std::string> StateDir() {
  const char* dir = std::getenv("TIDELINK_E2EE_DIR");
  // A set variable is used as given, without checking that the folder exists.
  if (dir != nullptr && *dir != '\0') return std::string(dir);
  auto home = platform::UserHomeDir();
  if (!home) return home.error();
  return platform::JoinPath(platform::JoinPath(home.value(), ".codex"), "bridge");
}

util::Result<std::map<std::string, Device, std::less<>>> LoadDevices(const std::string& path) {
  std::map<std::string, Device, std::less<>> out;
  auto text = platform::ReadFileIfExists(path);
  if (!text) return text.error();
  if (!text.value() || text.value()->empty()) return out;
  static const std::vector<std::string_view> kNames = {"keyId",     "psk",     "name",
                                                       "devicePub", "account", "added"};
  auto r =
      DecodeRecords(**text, kNames, "devstore: devices.json", [&](std::vector<std::string>& v) {
        // Records without a keyId are dropped.
        if (v[0].empty()) return;
        // v follows kNames (keyId, psk, name, devicePub, account, added), and the constructor
        // takes them in Device order. v[0] is copied because it is still needed as the map key.
        Device d(v[0], std::move(v[2]), std::move(v[3]), std::move(v[4]), std::move(v[1]),
                 std::move(v[5]));
        WipeText(v[1]);
        // insert_or_assign makes a later duplicate key id replace the earlier device.
        out.insert_or_assign(std::move(v[0]), std::move(d));
      });
  // The file text is wiped whether decoding succeeded or failed.
  WipeText(**text);
  if (!r) return r.error();
  return out;
}

std::string EncodeDevices(const std::vector<Device>& devices) {
  if (devices.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    if (i > 0) out.append(",\n");
    AppendRecord(out, {{"keyId", d.key_id},
                       {"name", d.name},
                       {"devicePub", d.device_pub},
                       {"account", d.account},
                       {"psk", d.psk},
                       {"added", d.added}});
  }
  out.append("\n]");
  return out;
}

util::Result<std::shared_ptr<Store>> Store::Open(std::string path) {
  // new is used because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<Store> s(new Store(std::move(path)));
  if (auto r = s->Reload(); !r) return r.error();
  return s;
}

util::Result<void> Store::Reload() {
  auto loaded = LoadDevices(path_);
  if (!loaded) return loaded.error();
  // The file is read outside the lock, so readers are blocked only for the swap. The old map ends
  // up in loaded and is destroyed on return, which wipes its PSKs.
  std::unique_lock lk(mu_);
  by_id_.swap(loaded.value());
  return {};
}

std::optional<Device> Store::Lookup(std::string_view key_id) const {
  std::shared_lock lk(mu_);
  auto it = by_id_.find(key_id);
  if (it == by_id_.end()) return std::nullopt;
  // A copy is returned, so the caller holds no reference into the map once the lock is released.
  return it->second;
}

std::vector<Device> Store::All() const {
  std::shared_lock lk(mu_);
  std::vector<Device> out;
  out.reserve(by_id_.size());
  for (const auto& [id, d] : by_id_) out.push_back(d);
  return out;
}

util::Result<void> Store::Add(std::string key_id, std::string name, std::string device_pub,
                              std::string account, std::string psk, std::string added) {
  std::unique_lock lk(mu_);
  // key_id is copied into the Device because it is then moved in as the map key.
  Device d(key_id, std::move(name), std::move(device_pub), std::move(account), std::move(psk),
           std::move(added));
  by_id_.insert_or_assign(std::move(key_id), std::move(d));
  // The write runs under the exclusive lock, so lookups wait for it. The in-memory change stays
  // even if the write fails.
  return PersistLocked();
}

util::Result<void> Store::PersistLocked() {
  std::vector<Device> list;
  list.reserve(by_id_.size());
  for (const auto& [id, d] : by_id_) list.push_back(d);
  std::string text = EncodeDevices(list);
  auto r = WriteJSONAtomic(path_, text);
  // The encoded text is wiped whatever the write's result.
  WipeText(text);
  return r;
}

}  // namespace tidelink::devstore
