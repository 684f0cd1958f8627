// The paired-device registry: devices.json in the encryption state directory, one JSON array of
// Device objects, loaded into memory and kept in step with the file. The bridge loads, queries,
// extends and watches it (see watch.h); a hand edit of the file is the way to remove a device.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tidelink::devstore {

// One paired phone; a JSON object with the members in this order.
struct Device {
  std::string key_id;      // "keyId": issued at pairing; the registry's key
  std::string name;        // "name": what the phone called itself
  std::string device_pub;  // "devicePub": its X25519 public key, Base64 text as the phone sent it
  std::string account;     // "account": written empty by this system, kept on load
  std::string psk;         // "psk": the 32-byte PSK, standard Base64 with padding (secret)
  std::string added;       // "added": pairing time, RFC 3339 local time with whole seconds

  Device() = default;
  Device(std::string key_id, std::string name, std::string device_pub, std::string account,
         std::string psk, std::string added);
  Device(const Device&) = default;
  Device(Device&&) = default;
  Device& operator=(const Device&) = default;
  Device& operator=(Device&&) = default;
  ~Device();  // wipes psk
  bool operator==(const Device&) const = default;
};

// The file names inside the state directory.
inline constexpr const char* kDevicesFile = "devices.json";
inline constexpr const char* kPendingFile = "pending-pairings.json";

// The encryption state directory: TIDELINK_E2EE_DIR when set and non-empty, else the home folder
// joined with ".codex" and "bridge". Error: the home folder is unknown ("$HOME is not defined").
// Shared by the bridge and the tray so both find the same files.
util::Result<std::string> StateDir();

// The registry. Lookup and All share a reader lock; Add and Reload take the writer lock (Add
// holds it for the whole file write). Safe to use from any number of threads.
class Store {
 public:
  // Creates the store on path and loads it. A missing or zero-length file is an empty registry
  // (no file is created until the first Add); a file that cannot be read or is not a JSON array
  // of devices is an error.
  static util::Result<std::shared_ptr<Store>> Open(std::string path);

  const std::string& Path() const { return path_; }

  // Reads the file again and replaces the whole registry; on error the registry stays as it was.
  util::Result<void> Reload();

  // The device with this key id (exact comparison).
  std::optional<Device> Lookup(std::string_view key_id) const;

  // A copy of every device, in no particular order.
  std::vector<Device> All() const;

  // Inserts or replaces the device under key_id and rewrites the file (0600, in a 0700 folder,
  // through a temporary file). The device stays in memory even when the write fails; the write's
  // error is returned.
  util::Result<void> Add(std::string key_id, std::string name, std::string device_pub,
                         std::string account, std::string psk, std::string added);

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  util::Result<void> PersistLocked();

  const std::string path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Device, std::less<>> by_id_;
};

// The registry's file content as key id → device: devices with an empty key id are skipped, a
// later duplicate replaces an earlier one. Missing or zero-length file: empty. Errors are those of
// the file system or "devstore: devices.json: <why>" for a malformed file.
util::Result<std::map<std::string, Device, std::less<>>> LoadDevices(const std::string& path);

// The registry file's text for these devices: a JSON array with two-space indentation, one
// member per line, no trailing newline ("[]" when empty).
std::string EncodeDevices(const std::vector<Device>& devices);

}  // namespace tidelink::devstore
